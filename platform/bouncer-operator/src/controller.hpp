// The controller: libs/kube's reconcile loop (kube::Controller) over a typed cache of the
// bouncers (each decoded once per resourceVersion) and metadata caches of the kinds it builds,
// and the bouncer's own steps for one key: read the bouncer from the cache, make its database,
// apply its children writing only on a difference, and write its status when it changed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "children.hpp"
#include "database.hpp"
#include "kube/client.hpp"
#include "kube/controller.hpp"
#include "kube/events.hpp"
#include "kube/informer.hpp"
#include "kube/object_head.hpp"
#include "kube/work_queue.hpp"
#include "metrics.hpp"
#include "status.hpp"

namespace bouncer {

struct ControllerOptions {
  std::string namespace_name;  // empty: every namespace
  int workers = 4;
  // Threads for the blocking database calls: as many as the pool has connections, so that
  // none waits for a thread while a connection is free.
  std::size_t database_threads = 4;
  std::chrono::seconds resync_period{600};
  BuildSettings build;
  kube::WorkQueueOptions queue{std::chrono::milliseconds(200), std::chrono::seconds(60)};
};

// What one reconcile asks of the queue.
using Outcome = kube::ReconcileResult;

// A bouncer as the cache keeps it: decoded, or what is needed to say it could not be.
struct Undecodable {
  kube::ObjectReference ref;
  std::string message;
};
using CachedBouncer = std::expected<SojuBouncer, Undecodable>;

class Controller {
 public:
  // `executor` must be single-threaded (an io_context run by one thread); database calls run
  // on threads of their own.
  Controller(boost::asio::any_io_executor executor, kube::Client client, ControllerOptions options,
             std::shared_ptr<Databases> databases, kube::EventRecorder events, Metrics& metrics);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs the informers, waits for the first lists, then the workers and the resync, until
  // stop(). Called once.
  boost::asio::awaitable<void> run();
  void stop();
  // True once every informer the workers need has its first list.
  bool synced() const { return loop_.synced(); }

  // Reconciles one key ("namespace/name"); exposed for the workers and for tests.
  boost::asio::awaitable<Outcome> reconcile(const std::string& key);

 private:
  // A child as last found in line, kept small: one per child of every bouncer.
  struct Memo {
    std::string resource_version;
    std::array<unsigned char, 32> digest{};  // SHA-256, when digest_set
    bool digest_set = false;
    std::int64_t generation = 0;
    std::int64_t available_replicas = 0;   // a Deployment's status.availableReplicas
    std::int64_t observed_generation = 0;  // a Deployment's status.observedGeneration
    std::string password;                  // a Secret's password
  };
  using ChildInformer = kube::TypedInformer<kube::ObjectHead>;
  struct ChildKind {
    kube::ResourceType type;
    ChildInformer* informer = nullptr;
    std::size_t memo = 0;  // its table in memo_
  };
  struct ApplyFailure {
    enum class Kind { foreign, refused, transient };
    Kind kind;
    std::string message;
  };

  boost::asio::awaitable<Outcome> reconcile_bouncer(const SojuBouncer& bouncer);
  boost::asio::awaitable<Outcome> finalize(const SojuBouncer& bouncer);
  boost::asio::awaitable<std::expected<const Memo*, ApplyFailure>> apply(const ChildKind& kind,
                                                                         nlohmann::json desired,
                                                                         const std::string& uid);
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, kube::Error>> read(
      const ChildKind& kind, const std::string& ns, const std::string& name);
  // Deletes the child `name` only if the bouncer `owner_uid` controls it, and only that very
  // object (the uid as a precondition): an object of the name that another made, or made again
  // meanwhile, is left alone. Missing or foreign is success.
  boost::asio::awaitable<std::expected<void, kube::Error>> remove_controlled(
      const ChildKind& kind, const std::string& ns, const std::string& name,
      const std::string& owner_uid);
  // The password kept in the bouncer's Secret `secret_name` (its database login, its owner's
  // first soju login): nullopt when it has none (yet).
  boost::asio::awaitable<std::expected<std::optional<std::string>, ApplyFailure>> known_password(
      const SojuBouncer& bouncer, const std::string& secret_name);
  // SHA-256 of the certificate and key cert-manager put in the bouncer's TLS Secret; empty
  // while it has not. A Secret of that name cert-manager did not fill for this bouncer's
  // Certificate is a conflict: it is never mounted.
  boost::asio::awaitable<std::expected<std::string, ApplyFailure>> tls_digest(
      const SojuBouncer& bouncer);
  boost::asio::awaitable<bool> write_status(const SojuBouncer& bouncer, const ReadyState& state);
  // What a child's failure makes of the reconcile: ChildConflict or ApplyFailed in the status
  // and another look in a minute, or (transient) an error for the queue's backoff.
  boost::asio::awaitable<Outcome> child_failure(const SojuBouncer& bouncer,
                                                const ApplyFailure& failure);
  boost::asio::awaitable<bool> set_finalizers(const SojuBouncer& bouncer,
                                              std::vector<std::string> finalizers);
  boost::asio::awaitable<void> warn(kube::ObjectReference ref, std::string reason,
                                    std::string note);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> on_db_thread(F work);
  // The bouncer a child's change wakes: its controller owner, else (cert-manager's Secret) the
  // instance label the Certificate asked for.
  static std::optional<std::string> owner_of(const kube::ObjectHead& child);
  void forget_children(const std::string& ns, const std::string& name);
  // The memo table of a kind, by object key; kTlsMemo: the TLS Secrets' digests.
  std::unordered_map<std::string, Memo>& memo(std::size_t table) { return memo_[table]; }
  static constexpr std::size_t kTlsMemo = 4;

  boost::asio::any_io_executor executor_;
  kube::Client client_;
  ControllerOptions options_;
  std::shared_ptr<Databases> databases_;
  kube::EventRecorder events_;
  Metrics& metrics_;
  boost::asio::thread_pool db_threads_;
  kube::Controller loop_;
  std::unique_ptr<kube::TypedInformer<CachedBouncer>> bouncers_;
  std::vector<std::unique_ptr<ChildInformer>> child_informers_;
  ChildKind deployments_, services_, secrets_, certificates_;  // the kinds it builds
  std::array<std::unordered_map<std::string, Memo>, 5> memo_;
  std::unordered_map<std::string, std::string> warned_;  // key -> resourceVersion warned about
  std::unordered_map<std::string, std::int64_t> noted_;  // key -> generation whose notes were said
};

}  // namespace bouncer
