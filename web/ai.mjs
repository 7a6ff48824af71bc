// The "For you" surface: the choice of candidates sent to the host app, the
// time-of-day context, and the dialog that shows the host's picks. The page
// itself holds no account, key or model; everything it asks goes through the
// functions handed to mountAI by /ai-host.js.

const FAMILIAR_COUNT = 20;
const PER_KIND = 14;
const MOST_CANDIDATES = 48;
const KINDS = ['song', 'movie'];

function score(item) {
  return (item.favorite ? 12 : 0) + Math.min(10, item.plays) + Math.min(8, 2 * item.completions)
    - Math.min(8, 2 * item.skips);
}

// The 20 best-known items, then for each kind up to 14 more spread evenly over
// the rest of the library and rotated by the seed (the day), at most 48 in all.
export function chooseCandidates(items, history = {}, seed = 0) {
  const counted = (Array.isArray(items) ? items : []).map((item) => {
    const entry = (history && history[item.id]) || {};
    return {
      id: item.id,
      kind: item.kind,
      title: item.title,
      artist: item.artist,
      album: item.album,
      favorite: item.favorite === true,
      plays: Number(entry.plays) || 0,
      seconds: Number(entry.seconds) || 0,
      completions: Number(entry.completions) || 0,
      skips: Number(entry.skips) || 0,
    };
  });
  const ranked = counted.map((item, position) => ({ item, position, score: score(item) }))
    .sort((a, b) => b.score - a.score || a.position - b.position);
  const chosen = ranked.slice(0, FAMILIAR_COUNT).map((entry) => entry.item);
  const taken = new Set(chosen);
  for (const kind of KINDS) {
    const rest = counted.filter((item) => item.kind === kind && !taken.has(item));
    const n = rest.length;
    if (n === 0) continue;
    const start = Math.abs(seed) % n;
    const k = Math.min(PER_KIND, n);
    for (let i = 0; i < k; i += 1) {
      const item = rest[(start + Math.floor((i * n) / k)) % n];
      if (taken.has(item)) continue;
      taken.add(item);
      chosen.push(item);
    }
  }
  return chosen.slice(0, MOST_CANDIDATES);
}

// Greeting, description and mood text from the device's clock only.
export function listeningContext(now = new Date()) {
  const hour = now.getHours();
  let period = 'evening';
  if (hour < 5) period = 'late night';
  else if (hour < 12) period = 'morning';
  else if (hour < 17) period = 'afternoon';
  const month = now.getMonth() + 1;
  const day = now.getDate();
  let occasion = '';
  if (month === 10 && day >= 24) occasion = 'Halloween week';
  else if (month === 12) occasion = 'the holiday season';
  else if (month === 1 && day <= 7) occasion = 'a fresh start to the year';
  const greeting = hour < 5 ? 'A little late-night listening.' : `Good ${period}.`;
  const description = `Something from your collection for ${occasion || `this ${period}`}.`;
  const mood = `Suggest music and movies for ${period}${occasion ? `, during ${occasion}` : ''}. `
    + 'Use the supplied playback history and collection. Do not assume the weather.';
  return { greeting, description, mood, period, occasion };
}

function node(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined && text !== null) element.textContent = text;
  return element;
}

const TEXT = Object.freeze({
  checking: 'Checking your preferences…',
  off: 'Personalized suggestions are off.',
  scanning: 'Reading your song and movie collection…',
  unavailable: 'Suggestions are temporarily unavailable.',
  picked: 'Picked from your collection.',
  waiting: 'Your next picks will appear here after your library is scanned.',
  saving: 'Saving your preference…',
  signedOut: 'Sign in for suggestions from your collection.',
  gone: 'This item is no longer in the current library. Refresh your suggestions.',
});

// Builds the dialog and the player's resume corner and answers the three
// actions of the surface. Every refresh takes a new generation; a step whose
// generation is no longer current drops its result, and a new refresh aborts
// the library scan of the previous one.
export function mountAI({ request, onSignIn, onPlay, loadContext, onState, onPicks, privacyLink = '' }) {
  const dialog = node('dialog', 'ai-dialog');
  dialog.id = 'ai-dialog';
  dialog.setAttribute('aria-labelledby', 'ai-title');
  const top = node('div', 'section-top');
  const title = node('h2', null, 'For you');
  title.id = 'ai-title';
  const close = node('button', 'ai-close');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close For you');
  close.textContent = '×';
  close.addEventListener('click', () => dialog.close());
  top.append(title, close);

  const switchRow = node('label', 'ai-switch');
  const toggle = node('input');
  toggle.type = 'checkbox';
  toggle.id = 'ai-enabled';
  toggle.disabled = true;
  switchRow.append(toggle, node('span', null, 'Personalized suggestions'));
  const explanation = node('p', 'subtle',
    'Picks from your songs and movies, shaped by what you play and the time of day. They appear on your home screen automatically.');
  const status = node('p', 'ai-status');
  status.id = 'ai-status';
  status.setAttribute('role', 'status');
  const signIn = node('button', 'primary', 'Sign in to Tamorix');
  signIn.type = 'button';
  signIn.id = 'ai-signin';
  const result = node('div', 'ai-result');
  result.id = 'ai-result';
  const note = node('p', 'subtle ai-note',
    'A small shortlist and activity summary go to OpenRouter. Your media stays at home. Turning this off stops analysis and clears your saved AI profile. ');
  const privacy = node('a', null, 'Privacy details');
  privacy.href = privacyLink;
  privacy.target = '_blank';
  privacy.rel = 'noopener noreferrer';
  note.append(privacy);
  dialog.append(top, switchRow, explanation, status, signIn, result, note);
  document.body.append(dialog);

  // The resume corner of the player bar; the welcome script fills and binds it.
  const player = document.querySelector('.player');
  if (player) {
    let left = player.querySelector('.player-left');
    if (!left) {
      left = node('div', 'player-left');
      const now = player.querySelector('.now');
      if (now) now.replaceWith(left);
      else player.prepend(left);
      if (now) left.append(now);
    }
    const corner = node('button', 'ai-corner resume-corner');
    corner.type = 'button';
    corner.hidden = true;
    corner.append(node('strong', null, 'Pick up where you left off'), node('small'));
    left.append(corner);
    player.classList.add('has-ai-corner');
  }

  let generation = 0;
  let scan = null;
  let known = null; // the last account state, or null while none is known

  const setStatus = (text) => {
    status.textContent = text || '';
  };

  function showPicks(picks) {
    const shown = (Array.isArray(picks) ? picks : []).filter((pick) => pick && pick.id !== undefined);
    result.replaceChildren(...shown.map((pick) => {
      const movie = pick.kind === 'movie';
      const row = node('article', 'ai-pick');
      const play = node('button', 'secondary', movie ? 'Watch movie' : 'Play song');
      play.type = 'button';
      play.addEventListener('click', () => {
        if (onPlay(pick) === false) {
          setStatus(TEXT.gone);
          return;
        }
        dialog.close();
      });
      row.append(node('span', 'ai-kind', movie ? 'Movie' : 'Song'), node('h3', null, pick.title || ''),
        node('p', null, pick.reason || ''), play);
      return row;
    }));
    onPicks(shown);
    setStatus(shown.length ? TEXT.picked : TEXT.waiting);
  }

  function beginStep() {
    generation += 1;
    if (scan) scan.abort();
    scan = null;
    return generation;
  }

  async function refresh() {
    const mine = beginStep();
    const controller = new AbortController();
    scan = controller;
    const current = () => mine === generation;
    toggle.disabled = true;
    setStatus(TEXT.checking);
    try {
      const account = await request({ action: 'state' });
      if (!current()) return;
      known = account || {};
      toggle.checked = known.enabled === true;
      toggle.disabled = false;
      signIn.hidden = true;
      onState(known);
      const enabled = known.enabled === true && Boolean(known.userId) && Boolean(known.route);
      if (!enabled) {
        showPicks([]);
        setStatus(TEXT.off);
        return;
      }
      setStatus(TEXT.scanning);
      const context = await loadContext(known, controller.signal);
      if (!current()) return;
      await request({
        action: 'sync', route: context.route, client: context.client, items: context.items, totals: context.totals,
      });
      if (!current()) return;
      if (known.available !== true) {
        setStatus(TEXT.unavailable);
        return;
      }
      const answer = await request({ action: 'recommend', route: known.route, mood: listeningContext().mood });
      if (!current()) return;
      showPicks(answer && answer.picks);
    } catch (error) {
      if (!current()) return;
      setStatus(error && error.message ? error.message : String(error));
      if (!known) {
        signIn.hidden = false;
        onState(null);
      }
    }
  }

  function clear() {
    beginStep();
    known = null;
    toggle.checked = false;
    toggle.disabled = true;
    signIn.hidden = false;
    result.replaceChildren();
    setStatus(TEXT.signedOut);
    onState(null);
  }

  function open() {
    if (!dialog.open) dialog.showModal();
    refresh();
  }

  toggle.addEventListener('change', async () => {
    const wanted = toggle.checked;
    const mine = beginStep();
    toggle.disabled = true;
    setStatus(TEXT.saving);
    try {
      await request({ action: 'settings', enabled: wanted });
    } catch (error) {
      if (mine !== generation) return;
      toggle.checked = Boolean(known && known.enabled === true);
      toggle.disabled = !known;
      setStatus(error && error.message ? error.message : String(error));
      return;
    }
    if (mine === generation) refresh();
  });

  signIn.addEventListener('click', () => onSignIn());

  return { refresh, clear, open };
}
