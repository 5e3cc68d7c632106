// bouncer-operator: flags and settings, the cluster and database connections, leader election,
// the controller and the health endpoint.
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "controller.hpp"
#include "health_routes.hpp"
#include "kube/config.hpp"
#include "kube/leader_election.hpp"
#include "settings.hpp"

namespace {
namespace asio = boost::asio;
using bouncer::Settings;

// POD_NAME, else the host name with a random suffix (two instances on one host differ).
std::string holder_identity(const bouncer::Environment& env) {
  // A set but empty POD_NAME counts as unset, so an identity is never the empty string.
  if (auto pod = env("POD_NAME"); pod && !pod->empty()) return *pod;
  // Zero-filled and handed over one byte short, so the name stays terminated even when it fills
  // the buffer.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  unsigned char random[4];
  RAND_bytes(random, sizeof random);
  // Four random bytes make eight hex digits, and the ninth char holds the terminator: bytes 0a ff
  // 00 3c give "0aff003c".
  char suffix[9];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3]);
  return std::string(host) + "_" + suffix;
}

}  // namespace

int main(int argc, char** argv) {
  // Messages of info and above are flushed as they are logged, which matters in a process that
  // leaves through _Exit.
  spdlog::flush_on(spdlog::level::info);
  Settings settings;
  CLI::App app{"bouncer-operator: runs a soju bouncer for each SojuBouncer"};
  std::string kubeconfig;
  // These numbers, not the ones in Settings, are the effective defaults: all four are copied over
  // the Settings fields after parsing, whether or not a flag was given. A changed default has to
  // be changed here.
  int lease_seconds = 15, renew_seconds = 10, retry_seconds = 2, resync_seconds = 600;
  app.add_option("--kubeconfig", kubeconfig, "kubeconfig file (else KUBECONFIG, else in-cluster)");
  app.add_option("--namespace", settings.namespace_name,
                 "watch this namespace only (default: every namespace)");
  app.add_flag("--leader-elect", settings.leader_elect,
               "run only while holding the Lease bouncer-operator");
  app.add_option("--leader-election-namespace", settings.leader_election_namespace,
                 "namespace of the Lease (default: the one it runs in, or default)");
  app.add_option("--leader-election-lease-duration", lease_seconds, "seconds")
      ->check(CLI::Range(1, 3600));
  app.add_option("--leader-election-renew-deadline", renew_seconds, "seconds")
      ->check(CLI::Range(1, 3600));
  app.add_option("--leader-election-retry-period", retry_seconds, "seconds")
      ->check(CLI::Range(1, 3600));
  app.add_option("--health-address", settings.health_address,
                 "HOST:PORT of /healthz, /readyz and /metrics")
      ->capture_default_str();
  app.add_option("--workers", settings.workers, "bouncers reconciled at once")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--resync-period", resync_seconds, "seconds between looks at every bouncer")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // CLI::Range checks each option alone, so the relation between two of them is checked here. A
  // leader that cannot renew has to give up before its Lease runs out and another instance takes
  // it: the defaults 10 and 15 leave five seconds between the two, while 15 and 15 is refused.
  if (renew_seconds >= lease_seconds) {
    std::fprintf(stderr,
                 "bouncer-operator: --leader-election-renew-deadline must be shorter than "
                 "--leader-election-lease-duration\n");
    return 2;
  }
  settings.lease_duration = std::chrono::seconds(lease_seconds);
  settings.renew_deadline = std::chrono::seconds(renew_seconds);
  settings.retry_period = std::chrono::seconds(retry_seconds);
  settings.resync_period = std::chrono::seconds(resync_seconds);
  // An empty string is kept out of the optional, so load_config gets "no path given" rather than a
  // path that is empty.
  if (!kubeconfig.empty()) settings.kubeconfig = kubeconfig;

  const auto env = bouncer::process_environment();
  // A failure may leave settings partly filled. That does no harm here because the process exits,
  // with 2 as for the other startup errors.
  if (auto read = bouncer::read_environment(env, settings); !read) {
    std::fprintf(stderr, "bouncer-operator: %s\n", read.error().c_str());
    return 2;
  }
  kube::ConfigSources sources;
  sources.kubeconfig_path = settings.kubeconfig;
  auto config = kube::load_config(sources);
  if (!config) {
    std::fprintf(stderr, "bouncer-operator: %s\n", config.error().message.c_str());
    return 2;
  }
  // Empty means every namespace and skips the check.
  if (!settings.namespace_name.empty() && !kube::is_valid_namespace(settings.namespace_name)) {
    std::fprintf(stderr, "bouncer-operator: --namespace \"%s\" is not a namespace name\n",
                 settings.namespace_name.c_str());
    return 2;
  }
  // The fallback comes from the loaded configuration, so this has to follow load_config.
  const std::string lease_namespace = settings.leader_election_namespace.empty()
                                          ? config->default_namespace
                                          : settings.leader_election_namespace;
  auto client = kube::Client::create(*config);
  if (!client) {
    std::fprintf(stderr, "bouncer-operator: %s\n", client.error().message.c_str());
    return 2;
  }
  auto endpoint = bouncer::parse_listen_address(settings.health_address);
  if (!endpoint) {
    std::fprintf(stderr, "bouncer-operator: --health-address %s\n", endpoint.error().c_str());
    return 2;
  }

  // The hint of 1 matches the single thread that calls io.run() below. The handlers in this
  // function share leading, stopping and exit_code without locks, which holds only as long as one
  // thread runs the loop.
  asio::io_context io(1);
  // One identity serves as the Lease holder, the source of Events and the name in the log, so the
  // three can be matched with each other.
  const std::string identity = holder_identity(env);
  bouncer::Metrics metrics;
  auto databases = std::make_shared<bouncer::Databases>(settings.db);
  bouncer::ControllerOptions options;
  options.namespace_name = settings.namespace_name;
  options.workers = settings.workers;
  // There are as many database threads as pooled connections, so a change of pool size carries
  // over to both.
  options.database_threads = settings.db.pool_size;
  options.resync_period = settings.resync_period;
  options.build = settings.build;
  kube::EventRecorder events(*client, kube::EventSource{"tarnwick.io/bouncer-operator", identity});
  // The controller is built on every instance, also on one that waits for the Lease; it does
  // nothing for the cluster until start_controller spawns run().
  bouncer::Controller controller(io.get_executor(), *client, options, databases, events, metrics);

  // Without leader election the instance leads from the start. With it, a standby reports ready
  // although it reconciles nothing; once it leads, readiness depends on controller.synced().
  bool leading = !settings.leader_elect;
  // Binding comes before the election, so an instance whose port is taken exits without ever
  // competing for the Lease. The two callbacks hold references to locals of main, which stay alive
  // because main ends in _Exit.
  auto health = web::HttpServer::bind(
      io,
      bouncer::health_router({[&] { return !leading || controller.synced(); },
                              [&] { return metrics.render(); }}),
      endpoint->address().to_string(), endpoint->port(), bouncer::health_limits());
  if (!health) {
    std::fprintf(stderr, "bouncer-operator: %s\n", health.error().c_str());
    return 2;
  }
  (*health)->start();
  spdlog::info(
      "bouncer-operator {} on {} ({}), health on port {}", identity, config->server,
      settings.namespace_name.empty() ? "every namespace" : "namespace " + settings.namespace_name,
      (*health)->port());

  // The handlers below capture these variables by reference, so they are declared outside the
  // branches and outlive io.run().
  int exit_code = 0;
  bool stopping = false;
  std::unique_ptr<kube::LeaderElector> elector;
  asio::steady_timer grace(io);
  // The first call wins: if the Lease is lost and SIGTERM arrives during the grace, the exit code
  // stays 1. stopping is set before the elector is stopped, so that on_stopped_leading, when it
  // follows from this stop, returns early and does not report a loss. The controller is told to
  // stop before the Lease is given up, so that a successor does not meet one that is still
  // starting work.
  auto shut_down = [&](int code) {
    if (stopping) return;
    stopping = true;
    exit_code = code;
    controller.stop();
    if (elector) elector->stop();  // releases the Lease for a successor
    // Probes in flight are answered; the loop stops after the grace either way.
    (*health)->stop(std::chrono::seconds(3), [](bool) {});
    // The timer has the same three seconds as the health server's stop. Its handler ignores the
    // error code and stops the loop even if coroutines are still suspended on it.
    grace.expires_after(std::chrono::seconds(3));
    grace.async_wait([&](boost::system::error_code) { io.stop(); });
  };
  // Shared by both branches below. Losing the Lease ends the process, so nothing here has to
  // restart a controller that was stopped.
  auto start_controller = [&] {
    metrics.set_leader(true);
    asio::co_spawn(io, controller.run(), asio::detached);
  };

  if (settings.leader_elect) {
    kube::LeaderElectionConfig election;
    election.namespace_name = lease_namespace;
    election.lease_name = "bouncer-operator";
    election.identity = identity;
    election.lease_duration = settings.lease_duration;
    election.renew_deadline = settings.renew_deadline;
    election.retry_period = settings.retry_period;
    kube::LeaderCallbacks callbacks;
    // leading is set before the controller starts, so readiness turns false until the first sync
    // instead of staying true from the standby phase.
    callbacks.on_started_leading = [&] {
      spdlog::info("leading as {} (Lease {}/bouncer-operator)", identity, lease_namespace);
      leading = true;
      start_controller();
    };
    callbacks.on_stopped_leading = [&] {
      metrics.set_leader(false);
      // During a requested shutdown the end of leadership is expected: it is not logged as an
      // error, and exit code 0 is kept.
      if (stopping) return;
      // Another instance may be writing now: stop at once and let the pod start over.
      spdlog::error("lost the Lease {}/bouncer-operator; exiting", lease_namespace);
      shut_down(1);
    };
    // Logs other holders only; the instance's own start is logged by on_started_leading, and an
    // empty holder names nobody.
    callbacks.on_new_leader = [&](const std::string& holder) {
      if (holder != identity && !holder.empty()) spdlog::info("{} leads", holder);
    };
    callbacks.on_error = [](const kube::Error& e) {
      spdlog::warn("leader election: {}", e.message);
    };
    // The elector is stored in the outer pointer before its coroutine is spawned, so shut_down can
    // reach it from any handler.
    elector = std::make_unique<kube::LeaderElector>(*client, election, callbacks);
    asio::co_spawn(io, elector->run(), asio::detached);
  } else {
    start_controller();
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // An error means the wait ended without a signal, which is no reason to stop. One wait is
  // enough, since shut_down ends the loop within its grace period.
  signals.async_wait([&](boost::system::error_code error, int) {
    if (!error) {
      spdlog::info("stopping");
      shut_down(0);
    }
  });
  // The pending signal wait keeps the loop supplied with work, so in normal operation this returns
  // after the grace timer has called io.stop().
  io.run();
  // Coroutines still suspended on the loop refer to the controller and the elector; ending
  // here without unwinding them is the one safe way out once the loop has stopped.
  spdlog::shutdown();
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the log and the C
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}
