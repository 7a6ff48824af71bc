// The one file that talks to libnice and GLib. The library's agents live on one
// GLib main context run by one thread of the process; every signal and every
// received datagram is copied and posted to the owner's executor.
#include "direct/ice/agent.hpp"

#include <glib.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

namespace direct::ice {

struct Agent::Bridge {
  // Reports wait here for the owner. One post carries all that arrived until
  // it runs, so a burst of datagrams wakes the owner once, not per datagram,
  // and datagrams in a row make one report, handled as one batch.
  struct Inbox {
    std::mutex mutex;
    std::vector<IceEvent> events;
    bool released = false;  // what is still on its way is dropped
  };
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::mutex mutex;  // over executor: the owner drops it on closing
  boost::asio::any_io_executor executor;
  std::weak_ptr<Handler> handler;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();

  void report(IceEvent event) {
    std::lock_guard lock(mutex);
    if (!executor) return;  // closed: its context may be gone
    bool first = false;
    {
      std::lock_guard held(inbox->mutex);
      first = inbox->events.empty();
      auto& events = inbox->events;
      if (event.kind == IceEvent::Kind::kDatagrams && !first &&
          events.back().kind == IceEvent::Kind::kDatagrams) {
        auto& batch = events.back().datagrams;
        for (auto& datagram : event.datagrams) batch.push_back(std::move(datagram));
      } else {
        events.push_back(std::move(event));
      }
    }
    if (!first) return;  // the post on its way takes it too
    boost::asio::post(executor, [handler = handler, inbox = inbox] {
      std::vector<IceEvent> events;
      {
        std::lock_guard held(inbox->mutex);
        events.swap(inbox->events);
      }
      for (auto& each : events) {
        {
          std::lock_guard held(inbox->mutex);
          if (inbox->released) return;
        }
        const auto live = handler.lock();
        if (!live) return;
        (*live)(std::move(each));
      }
    });
  }
};

namespace {

std::atomic<std::size_t> alive_agents{0};

// The GLib main context of every agent and the thread that runs it, from first
// use to the end of the process.
class Loop {
 public:
  Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_main_context_push_thread_default(context_);
      g_main_context_invoke(
          context_,
          [](gpointer data) -> gboolean {
            static_cast<std::promise<void>*>(data)->set_value();
            return G_SOURCE_REMOVE;
          },
          &running);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    running.get_future().wait();
  }
  ~Loop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  GMainContext* context() const { return context_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

Loop& loop() {
  static Loop instance;
  return instance;
}

void on_gathered(NiceAgent*, guint, gpointer data) {
  static_cast<Agent::Bridge*>(data)->report({IceEvent::Kind::kGathered});
}

void on_state(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* bridge = static_cast<Agent::Bridge*>(data);
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    bridge->report({IceEvent::Kind::kConnected});
  } else if (state == NICE_COMPONENT_STATE_FAILED) {
    bridge->report({IceEvent::Kind::kFailed});
  }
}

// The kernel's buffers of the selected pair's socket. SCTP sends a window's
// worth at once, and the default buffer holds about a hundred datagrams: a
// burst that arrives while this thread is busy would overflow it, and each
// drop halves SCTP's congestion window. The host's limit (net.core.rmem_max)
// applies, unless the process may exceed it.
constexpr int kSocketBuffer = 2 << 20;

void enlarge_buffers(NiceAgent* agent, guint stream) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
  if (!socket) return;
  const int descriptor = g_socket_get_fd(socket);
  for (const auto& [option, forced] :
       {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(descriptor, SOL_SOCKET, option, &size, &length) == 0 && size >= kSocketBuffer) {
      continue;
    }
    if (setsockopt(descriptor, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      setsockopt(descriptor, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  g_object_unref(socket);
}

void on_selected(NiceAgent* agent, guint stream, guint, NiceCandidate* local, NiceCandidate* remote,
                 gpointer data) {
  enlarge_buffers(agent, stream);
  const bool relayed = (local && local->type == NICE_CANDIDATE_TYPE_RELAYED) ||
                       (remote && remote->type == NICE_CANDIDATE_TYPE_RELAYED);
  static_cast<Agent::Bridge*>(data)->report({IceEvent::Kind::kSelected, relayed});
}

void on_datagram(NiceAgent*, guint, guint, guint size, gchar* buffer, gpointer data) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
  IceEvent event{IceEvent::Kind::kDatagrams};
  event.datagrams.emplace_back(bytes, bytes + size);
  static_cast<Agent::Bridge*>(data)->report(std::move(event));
}

// On the loop's thread, once the TURN allocations are released.
void on_closed(GObject*, GAsyncResult*, gpointer data) {
  auto* bridge = static_cast<Agent::Bridge*>(data);
  nice_agent_attach_recv(bridge->agent, bridge->stream, 1, loop().context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(bridge->agent, bridge);
  g_object_unref(bridge->agent);
  delete bridge;
  --alive_agents;
}

gboolean close_on_loop(gpointer data) {
  auto* bridge = static_cast<Agent::Bridge*>(data);
  nice_agent_close_async(bridge->agent, on_closed, bridge);
  return G_SOURCE_REMOVE;
}

bool on_loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1";
}

// The addresses to gather on. libnice pins each host socket to its interface,
// so a relay on this machine (the TURN-over-TLS gateway on 127.0.0.1) answers
// only a loopback base: with such a relay, loopback is gathered on as well.
// Naming one address ends libnice's own enumeration, so then every other
// interface is named too. Loopback candidates never leave the machine: the
// public description drops them.
std::vector<std::string> gather_on(const Settings& settings) {
  std::vector<std::string> names = settings.interfaces;
  const bool local_relay =
      std::any_of(settings.relays.begin(), settings.relays.end(),
                  [](const Relay& relay) { return on_loopback(relay.address); });
  if (!local_relay) return names;
  if (names.empty()) {
    GList* found = nice_interfaces_get_local_ips(FALSE);
    for (GList* item = found; item != nullptr; item = item->next) {
      names.emplace_back(static_cast<const char*>(item->data));
    }
    g_list_free_full(found, g_free);
  }
  if (std::find(names.begin(), names.end(), "127.0.0.1") == names.end()) {
    names.emplace_back("127.0.0.1");
  }
  return names;
}

std::optional<std::pair<std::string, std::uint16_t>> stun_server(const Settings& settings) {
  if (settings.stun.empty()) return std::nullopt;
  for (const auto& server : settings.stun) {
    if (server.first.find(':') == std::string::npos) return server;
  }
  return settings.stun.front();
}

// The settings of a first gathering without the relays on this machine, when
// there are relays elsewhere as well; else nothing. libnice asks every server
// of a base's family from every base: with a relay on loopback it also asks
// the loopback base for the servers elsewhere and the other bases for the relay
// on loopback, which can only time out, and gathering ends only after them.
// Without the local relays there is no such request: gathering ends as soon as
// every server has answered.
std::optional<Settings> without_local_relays(const Settings& settings) {
  Settings first = settings;
  std::erase_if(first.relays, [](const Relay& relay) { return on_loopback(relay.address); });
  if (first.relays.size() == settings.relays.size() || first.relays.empty()) return std::nullopt;
  return first;
}

bool has_relayed_candidate(const Agent::Bridge& bridge) {
  GSList* list = nice_agent_get_local_candidates(bridge.agent, bridge.stream, 1);
  bool found = false;
  for (GSList* item = list; item; item = item->next) {
    if (static_cast<NiceCandidate*>(item->data)->type == NICE_CANDIDATE_TYPE_RELAYED) found = true;
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return found;
}

// A library agent for `settings` whose reports go to `handler` on `executor`.
// Throws std::runtime_error when the library refuses a setting.
Agent::Bridge* open_bridge(boost::asio::any_io_executor executor, const Settings& settings,
                           const std::shared_ptr<Agent::Handler>& handler) {
  auto bridge = std::make_unique<Agent::Bridge>();
  bridge->executor = std::move(executor);
  bridge->handler = handler;
  NiceAgent* agent =
      nice_agent_new_full(loop().context(), NICE_COMPATIBILITY_RFC5245,
                          static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                                       NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent) throw std::runtime_error("The ICE agent could not be created");
  const auto refuse = [&](const std::string& what) {
    g_object_unref(agent);
    throw std::runtime_error(what);
  };
  g_object_set(agent, "controlling-mode", settings.controlling ? TRUE : FALSE, "ice-tcp", FALSE,
               "ice-udp", TRUE, "upnp", FALSE, "force-relay", settings.relay_only ? TRUE : FALSE,
               nullptr);
  // libnice asks its one STUN server from every base; a base of the other
  // family skips it. The IPv4 one is taken: IPv4 is where hosts sit behind
  // NAT, and an IPv6 base's relay allocation reports its mapped address too.
  if (const auto stun = stun_server(settings)) {
    g_object_set(agent, "stun-server", stun->first.c_str(), "stun-server-port",
                 static_cast<guint>(stun->second), nullptr);
  }
  for (const auto& name : gather_on(settings)) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, name.c_str()) ||
        !nice_agent_add_local_address(agent, &address)) {
      refuse("Not a local address: " + name);
    }
  }
  bridge->stream = nice_agent_add_stream(agent, 1);
  if (bridge->stream == 0) refuse("The ICE stream could not be created");
  for (const auto& relay : settings.relays) {
    if (!nice_agent_set_relay_info(agent, bridge->stream, 1, relay.address.c_str(), relay.port,
                                   relay.username.c_str(), relay.password.c_str(),
                                   NICE_RELAY_TYPE_TURN_UDP)) {
      refuse("Not a relay address: " + relay.address);
    }
  }
  bridge->agent = agent;
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathered), bridge.get());
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), bridge.get());
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected), bridge.get());
  nice_agent_attach_recv(agent, bridge->stream, 1, loop().context(), on_datagram, bridge.get());
  ++alive_agents;
  return bridge.release();
}

void start_gathering(Agent::Bridge& bridge) {
  if (!nice_agent_gather_candidates(bridge.agent, bridge.stream)) {
    bridge.report({IceEvent::Kind::kGathered});
  }
}

void apply_remote(const Agent::Bridge& bridge, const Credentials& credentials,
                  const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(bridge.agent, bridge.stream, credentials.ufrag.c_str(),
                                         credentials.pwd.c_str())) {
    return;
  }
  GSList* list = nullptr;
  for (const auto& line : candidates) {
    NiceCandidate* candidate =
        nice_agent_parse_remote_candidate_sdp(bridge.agent, bridge.stream, line.c_str());
    if (!candidate) continue;
    if (candidate->component_id == 1 && candidate->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      list = g_slist_append(list, candidate);
    } else {
      nice_candidate_free(candidate);
    }
  }
  if (list) nice_agent_set_remote_candidates(bridge.agent, bridge.stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
}

// Stops the reports of `bridge` and releases its library agent on the loop's
// thread, after removing its TURN allocations.
void release(Agent::Bridge* bridge) {
  {
    // Dropped here, on the owner's side, while its context surely lives: the
    // library may take seconds to free its TURN allocations.
    std::lock_guard lock(bridge->mutex);
    bridge->executor = {};
  }
  {
    std::lock_guard held(bridge->inbox->mutex);
    bridge->inbox->released = true;
  }
  g_main_context_invoke(loop().context(), close_on_loop, bridge);
}

}  // namespace

Agent::Agent(boost::asio::any_io_executor executor, const Settings& settings, Handler handler)
    : handler_(std::make_shared<Handler>()) {
  auto first = without_local_relays(settings);
  bridge_ = open_bridge(executor, first ? *first : settings, handler_);
  if (first) {
    fallback_ = std::make_unique<Fallback>();
    fallback_->executor = std::move(executor);
    fallback_->settings = settings;
  }
  *handler_ = [this, handler = std::move(handler)](IceEvent event) {
    if (event.kind == IceEvent::Kind::kGathered) {
      if (gathered_ || fall_back()) return;
      gathered_ = true;
      if (remote_) {
        apply_remote(*bridge_, remote_->first, remote_->second);
        remote_.reset();
      }
    }
    handler(std::move(event));
  };
}

Agent::~Agent() {
  close();
}

void Agent::gather() {
  if (closed_) return;
  start_gathering(*bridge_);
}

// The first gathering ended without a relay: the servers elsewhere are out of
// reach over UDP, and only a relay on this machine (the TURN-over-TLS gateway)
// can still give one. A second library agent gathers with every setting, the
// loopback base and the local relays included, and takes the first one's
// place before this side's description is written.
bool Agent::fall_back() {
  if (!fallback_ || closed_) return false;
  const auto fallback = std::move(fallback_);
  if (has_relayed_candidate(*bridge_)) return false;
  Bridge* next = nullptr;
  try {
    next = open_bridge(fallback->executor, fallback->settings, handler_);
  } catch (const std::runtime_error&) {
    return false;  // what the first gathering found stays
  }
  release(bridge_);
  bridge_ = next;
  start_gathering(*bridge_);
  return true;
}

Credentials Agent::credentials() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  Credentials credentials;
  if (!closed_ && nice_agent_get_local_credentials(bridge_->agent, bridge_->stream, &ufrag, &pwd)) {
    credentials = {ufrag, pwd};
  }
  g_free(ufrag);
  g_free(pwd);
  return credentials;
}

std::vector<std::string> Agent::candidates() const {
  std::vector<std::string> lines;
  if (closed_) return lines;
  GSList* list = nice_agent_get_local_candidates(bridge_->agent, bridge_->stream, 1);
  for (GSList* item = list; item; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    gchar* line = nice_agent_generate_local_candidate_sdp(bridge_->agent, candidate);
    if (line) {
      std::string text = line;
      lines.push_back(text.starts_with("a=") ? text : "a=" + text);
    }
    g_free(line);
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return lines;
}

void Agent::set_remote(const Credentials& credentials, const std::vector<std::string>& candidates) {
  if (closed_) return;
  if (gathered_) {
    apply_remote(*bridge_, credentials, candidates);
  } else {
    remote_.emplace(credentials, candidates);
  }
}

void Agent::send(std::span<const std::vector<std::uint8_t>> datagrams) {
  if (closed_ || datagrams.empty()) return;
  // The library takes its lock once per call, not per datagram.
  std::vector<GOutputVector> buffers;
  buffers.reserve(datagrams.size());
  for (const auto& datagram : datagrams) {
    if (!datagram.empty()) buffers.push_back({datagram.data(), datagram.size()});
  }
  std::vector<NiceOutputMessage> messages;
  messages.reserve(buffers.size());
  for (auto& buffer : buffers) messages.push_back({&buffer, 1});
  nice_agent_send_messages_nonblocking(bridge_->agent, bridge_->stream, 1, messages.data(),
                                       static_cast<guint>(messages.size()), nullptr, nullptr);
}

void Agent::close() {
  if (closed_) return;
  closed_ = true;
  handler_.reset();  // reports still on their way find nobody
  fallback_.reset();
  remote_.reset();
  release(bridge_);
  bridge_ = nullptr;
}

std::size_t Agent::alive() {
  return alive_agents.load();
}

}  // namespace direct::ice
