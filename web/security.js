'use strict';

// Sign-in away from home and pairing: the sign-in mode, passkey sign-in, the
// enrolment of a new passkey from a one-use invitation (typed, or carried in
// the invitation link's fragment) and the wait for the owner's approval at
// home, the list of paired devices, and the owner's requests to the host app.
// It runs the hook "devices-listed" after drawing the device list.

const Security = (() => {
  const { $, el, hostHandler, notice } = App.Core;
  const { api, post } = App.Api;
  const { load, sessionBegan, showLogin, state } = App;
  const { setOnline } = App.Connection;
  const { refreshStatus } = App.Status;

  const accessMode = { remote: false, passkeys: false, origin: null };
  let enrollmentGeneration = 0;
  let invitationCode = null;
  const adminRequests = new Map();

  const ADMIN_TIMEOUT_MS = 15000;
  const PAIRING_FIRST_POLL_MS = 1500;
  const PAIRING_POLL_MS = 2000;

  // ==== Invitation link ====

  // Reads the code of the fragment (64 hexadecimal digits, else none) and removes
  // every fragment from the address bar at once, so that the code stays in
  // neither history nor bookmarks.
  function takeInvitation() {
    if (!location.hash) return null;
    const code = new URLSearchParams(location.hash.slice(1)).get('vorlin-pair');
    history.replaceState(history.state, '', location.pathname + location.search);
    return code && /^[0-9a-fA-F]{64}$/.test(code) ? code : null;
  }

  // ==== WebAuthn adapters ====

  function fromBase64url(text) {
    const standard = String(text).replace(/-/g, '+').replace(/_/g, '/');
    const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4);
    const binary = atob(padded);
    const bytes = new Uint8Array(binary.length);
    for (let index = 0; index < binary.length; index += 1) bytes[index] = binary.charCodeAt(index);
    return bytes.buffer;
  }

  function toBase64url(buffer) {
    const bytes = new Uint8Array(buffer);
    let binary = '';
    for (const byte of bytes) binary += String.fromCharCode(byte);
    return btoa(binary).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
  }

  function creationOptions(options) {
    const publicKey = { ...options.publicKey };
    publicKey.challenge = fromBase64url(publicKey.challenge);
    publicKey.user = { ...publicKey.user, id: fromBase64url(publicKey.user.id) };
    if (Array.isArray(publicKey.excludeCredentials)) {
      publicKey.excludeCredentials = publicKey.excludeCredentials.map((entry) => ({ ...entry, id: fromBase64url(entry.id) }));
    }
    return { publicKey };
  }

  function requestOptions(options) {
    const publicKey = { ...options.publicKey };
    publicKey.challenge = fromBase64url(publicKey.challenge);
    if (Array.isArray(publicKey.allowCredentials)) {
      publicKey.allowCredentials = publicKey.allowCredentials.map((entry) => ({ ...entry, id: fromBase64url(entry.id) }));
    }
    return { publicKey };
  }

  function credentialJSON(credential) {
    const { response } = credential;
    const body = { clientDataJSON: toBase64url(response.clientDataJSON) };
    if (response.attestationObject) {
      body.attestationObject = toBase64url(response.attestationObject);
      if (typeof response.getTransports === 'function') body.transports = response.getTransports();
    } else {
      body.authenticatorData = toBase64url(response.authenticatorData);
      body.signature = toBase64url(response.signature);
      body.userHandle = response.userHandle ? toBase64url(response.userHandle) : null;
    }
    return {
      id: credential.id,
      rawId: toBase64url(credential.rawId),
      type: credential.type,
      response: body,
      extensions: typeof credential.getClientExtensionResults === 'function' ? credential.getClientExtensionResults() : {},
    };
  }

  function passkeysSupported() {
    return typeof window.PublicKeyCredential === 'function' && Boolean(navigator.credentials);
  }

  // ==== Mode and unlocking ====

  async function authMode() {
    let mode;
    try {
      mode = await api('/api/auth/mode');
    } catch {
      return; // the previous mode stays
    }
    accessMode.remote = mode.remote === true;
    accessMode.passkeys = mode.passkeys === true;
    accessMode.origin = typeof mode.origin === 'string' ? mode.origin : null;
    $('#local-login').hidden = accessMode.remote;
    $('#password').required = !accessMode.remote;
    $('#passkey-login').hidden = !accessMode.passkeys;
    $('#enroll-open').hidden = !accessMode.passkeys;
    $('#login-description').textContent = accessMode.remote
      ? 'Unlock your private library with an enrolled passkey.'
      : 'This Mac’s local library. Remote access uses enrolled passkeys.';
    $('#security-summary').textContent = accessMode.passkeys
      ? `Passkeys are bound to ${accessMode.origin}. Manage enrollment and revocation from the home Mac. Passkeys may sync between devices through your account.`
      : 'Remote access is off. Open File → Library settings on the home Mac to review connection and device setup.';
  }

  function unlock() {
    sessionBegan();
    if ($('#login').open) $('#login').close();
    setOnline(true);
    notice('');
    load();
    refreshStatus();
  }

  // ==== Passkey sign-in ====

  $('#passkey-login').addEventListener('click', async () => {
    const button = $('#passkey-login');
    const error = $('#login-error');
    button.disabled = true;
    error.textContent = '';
    try {
      if (!passkeysSupported()) throw new Error('Use a browser that supports passkeys.');
      const start = await post('/api/passkeys/authenticate/start', {});
      const credential = await navigator.credentials.get(requestOptions(start.options));
      if (!credential) throw new Error('Sign-in was cancelled.');
      await post('/api/passkeys/authenticate/finish', { ceremony: start.ceremony, credential: credentialJSON(credential) });
      unlock();
    } catch (failure) {
      error.textContent = failure && failure.name === 'NotAllowedError'
        ? 'Passkey sign-in was cancelled or timed out.'
        : failure.message;
    } finally {
      button.disabled = false;
    }
  });

  // ==== Enrolment ====

  function resetEnrollment() {
    enrollmentGeneration += 1;
    $('#pairing-wait').hidden = true;
    $('#enroll-fields').hidden = false;
    $('#enrollment-error').textContent = '';
    $('#pairing-message').textContent = '';
    $('#pairing-host').textContent = location.host;
  }

  function openEnrollment() {
    resetEnrollment();
    if ($('#login').open) $('#login').close();
    const dialog = $('#enroll-dialog');
    if (!dialog.open) dialog.showModal();
  }

  function closeEnrollment(later) {
    enrollmentGeneration += 1;
    const dialog = $('#enroll-dialog');
    if (dialog.open) dialog.close();
    if (state.online) return;
    if (later) setTimeout(showLogin, 0);
    else showLogin();
  }

  $('#enroll-open').addEventListener('click', openEnrollment);
  $('#enroll-close').addEventListener('click', () => closeEnrollment(false));
  $('#enroll-dialog').addEventListener('cancel', (event) => {
    event.preventDefault();
    closeEnrollment(true);
  });

  const pause = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

  async function waitForApproval(generation, token, deadline) {
    const message = $('#pairing-message');
    let delay = PAIRING_FIRST_POLL_MS;
    for (;;) {
      await pause(delay);
      delay = PAIRING_POLL_MS;
      if (generation !== enrollmentGeneration) return;
      if (Date.now() > deadline) {
        message.textContent = 'This pairing request expired. Create a new invitation at home.';
        return;
      }
      let answer;
      try {
        answer = await post('/api/pairing/poll', { token });
      } catch (error) {
        if (generation === enrollmentGeneration) message.textContent = error.message;
        return;
      }
      if (generation !== enrollmentGeneration) return;
      if (!answer || answer.pending !== true) {
        enrollmentGeneration += 1;
        $('#enroll-dialog').close();
        unlock();
        return;
      }
    }
  }

  $('#enroll-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    enrollmentGeneration += 1;
    const generation = enrollmentGeneration;
    const submit = $('#enroll-form button[type="submit"]');
    const error = $('#enrollment-error');
    submit.disabled = true;
    error.textContent = '';
    try {
      const code = $('#enrollment-code').value.trim();
      const label = $('#device-label').value.trim();
      const start = await post('/api/passkeys/register/start', { code, label });
      $('#enrollment-code').value = '';
      if (!passkeysSupported()) throw new Error('Use a browser that supports passkeys.');
      const credential = await navigator.credentials.create(creationOptions(start.options));
      if (!credential) throw new Error('Pairing was cancelled. Create another invitation on the home Mac.');
      const finish = await post('/api/passkeys/register/finish', {
        ceremony: start.ceremony, credential: credentialJSON(credential),
      });
      if (!finish || finish.pending !== true || !finish.poll_token) {
        throw new Error('This server does not support approval-based pairing. Update the home Mac.');
      }
      if (generation !== enrollmentGeneration) return;
      $('#enroll-fields').hidden = true;
      $('#pairing-wait').hidden = false;
      $('#pairing-code').textContent = finish.confirmation;
      $('#pairing-message').textContent = 'On the home Mac, open File → Library settings → Connections, choose Review waiting requests, and enter this code. Your library stays locked until approved.';
      waitForApproval(generation, finish.poll_token, Date.now() + Number(finish.expires_in) * 1000);
    } catch (failure) {
      if (generation === enrollmentGeneration) {
        error.textContent = failure && failure.name === 'NotAllowedError'
          ? 'Pairing was cancelled. Create a new invitation on the home Mac.'
          : failure.message;
      }
    } finally {
      submit.disabled = false;
    }
  });

  // At load and on every change of the fragment: the code is read, checked and
  // removed; the enrolment opens only on a remote page with passkeys.
  async function followInvitation() {
    invitationCode = takeInvitation();
    await authMode();
    if (!invitationCode || !accessMode.remote || !accessMode.passkeys) {
      invitationCode = null;
      return;
    }
    resetEnrollment();
    $('#enrollment-code').value = invitationCode;
    invitationCode = null;
    if ($('#login').open) $('#login').close();
    const dialog = $('#enroll-dialog');
    if (!dialog.open) dialog.showModal();
  }

  window.addEventListener('hashchange', followInvitation);

  // ==== Requests to the host app ====

  function adminRequestId() {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const hex = [...crypto.getRandomValues(new Uint8Array(16))].map((byte) => byte.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-4${hex.slice(13, 16)}-8${hex.slice(17, 20)}-${hex.slice(20)}`;
  }

  function nativeAdmin(action, body = {}) {
    const handler = hostHandler('vorlinAdmin');
    if (!handler || accessMode.remote) return Promise.reject(new Error('Use the home Mac app to manage access.'));
    const id = adminRequestId();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        adminRequests.delete(id);
        reject(new Error('The Mac request timed out.'));
      }, ADMIN_TIMEOUT_MS);
      adminRequests.set(id, { resolve, reject, timer });
      handler.postMessage({ id, action, body });
    });
  }

  window.vorlinAdminResult = function (id, result) {
    const waiting = adminRequests.get(id);
    if (!waiting) return;
    adminRequests.delete(id);
    clearTimeout(waiting.timer);
    if (result && typeof result === 'object' && result.error) waiting.reject(new Error(String(result.error)));
    else waiting.resolve(result);
  };

  // ==== Device list ====

  // Lists the devices, then lets the "devices-listed" hooks add to the rows.
  async function refreshDevices() {
    await listDevices();
    for (const adding of App.run('devices-listed')) await adding;
  }

  async function listDevices() {
    const list = $('#devices');
    const message = $('#security-message');
    await authMode();
    let answer;
    try {
      answer = await api('/api/security/devices');
    } catch (error) {
      message.textContent = error.message;
      return;
    }
    const devices = Array.isArray(answer.devices) ? answer.devices : [];
    const manageable = Boolean(hostHandler('vorlinAdmin')) && !accessMode.remote;
    list.replaceChildren(...devices.map((device) => {
      const row = el('div', 'device');
      const seen = new Date(Number(device.last_seen) * 1000).toLocaleString();
      const text = el('div', 'device-text');
      text.append(el('strong', null, device.label),
        el('small', null, `${device.kind === 'computer' ? 'Linked computer' : 'Passkey'} · Last sign-in ${seen}`));
      const revoke = el('button', 'quiet', 'Revoke');
      revoke.type = 'button';
      revoke.disabled = !manageable;
      revoke.addEventListener('click', async () => {
        if (!window.confirm(`Revoke “${device.label}” and end its active sessions?`)) return;
        try {
          await nativeAdmin('revoke', { device: device.id });
          await refreshDevices();
          message.textContent = 'Device access revoked. Its sessions can no longer access the library.';
        } catch (error) {
          message.textContent = error.message;
        }
      });
      row.append(text, revoke);
      return row;
    }));
    message.textContent = devices.length ? '' : 'No computers or passkeys linked yet.';
  }

  $('#security-refresh').addEventListener('click', () => refreshDevices());

  followInvitation();

  return Object.freeze({ accessMode, nativeAdmin, refreshDevices, unlock });
})();
