// Reconciling SojuBouncers: database, children, status and the finalizer.
#include "controller.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <k8s/bouncer_resource.hpp>
#include <k8s/bouncer_resource_type.hpp>

#include "apply.hpp"
#include "encoding/base64.hpp"
#include "encoding/sha256.hpp"
#include "kube/micro_time.hpp"
#include "status.hpp"

namespace bouncer {
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Brings the database, children and status of SojuBouncers in line with their specs. Informers for
// bouncers and their children feed loop_, which calls reconcile with a bouncer's key; that reads
// the bouncer from the cache and goes on to finalize or reconcile_bouncer. reconcile_bouncer sets
// the finalizer first, then settles the passwords and the database, and then builds and applies
// the children and writes the status. Memos, kept per kind and object key, remember the
// resourceVersion, digest and password last seen, so that an unchanged child needs no request.
// Blocking database work runs on db_threads_, away from the coroutines.
kube::ResourceType certificate_type() {
  return kube::ResourceType{"cert-manager.io", "v1", "certificates", "Certificate", true};
}

// Gives 64 characters for 32 random bytes: a byte 0xAF becomes "af". Hexadecimal digits need no
// quoting in SQL or in a configuration file.
std::string random_password() {
  unsigned char bytes[32];
  // Throws instead of going on with bytes that were never filled, which would make a guessable
  // password.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A key of a Secret's data, decoded.
std::optional<std::string> secret_value(const Json& secret, const char* key) {
  // A missing key, a value that is not a string and bad base64 all give nullopt. An empty value is
  // not singled out; known_password and tls_digest test for it themselves.
  auto data = secret.find("data");
  if (data == secret.end() || !data->is_object()) return std::nullopt;
  auto it = data->find(key);
  if (it == data->end() || !it->is_string()) return std::nullopt;
  auto decoded = encoding::base64_decode(it->get<std::string>(), encoding::Alphabet::standard,
                                         encoding::Padding::padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Anything missing or of another type gives an empty string, so an odd object does not throw in
// the middle of a reconcile.
std::string metadata_string(const Json& object, const char* key) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return {};
  auto it = meta->find(key);
  return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// 0 stands for a generation that is missing or not an integer.
std::int64_t metadata_generation(const Json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return 0;
  auto it = meta->find("generation");
  return it != meta->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The message ends up in the warning the loop's hook logs for the key.
Outcome error(std::string message) { return Outcome{Outcome::Kind::error, {}, std::move(message)}; }

// The bouncer decoded once, as it arrives; one that cannot be read is kept as the reference
// and the error, for the reconcile to say so.
std::expected<CachedBouncer, std::string> decode_cached(Json&& object) {
  auto bouncer = decode_soju_bouncer(object.dump());
  if (bouncer) return CachedBouncer(std::move(*bouncer));
  // The error is wrapped in a CachedBouncer on purpose. A bare std::unexpected would become the
  // outer error, and the object would count as skipped instead of being cached for reconcile to
  // report.
  return CachedBouncer(std::unexpected(
      Undecodable{kube::reference_to(object, k8s::bouncer_resource::kApiVersion,
                                     k8s::bouncer_resource::kKind),
                  bouncer.error().message}));
}

// Both branches must give the same key for the same object, so that an unreadable version takes
// the place of the readable one and the other way round.
std::string key_of(const CachedBouncer& cached) {
  if (!cached) return kube::object_key(cached.error().ref.namespace_name, cached.error().ref.name);
  return kube::object_key(cached->metadata.namespace_.value_or(""),
                          cached->metadata.name.value_or(""));
}

kube::ObjectReference reference_of(const SojuBouncer& bouncer) {
  const auto& m = bouncer.metadata;
  return kube::ObjectReference{std::string(k8s::bouncer_resource::kApiVersion),
                               std::string(k8s::bouncer_resource::kKind),
                               m.namespace_.value_or(""),
                               m.name.value_or(""),
                               m.uid.value_or(""),
                               m.resource_version.value_or("")};
}

// SHA-256 digests as the memo keeps them: 32 bytes, not 64 hexadecimal digits.
std::optional<std::array<unsigned char, 32>> packed(std::string_view hex) {
  // Anything but 64 digits, an empty digest among them, gives nullopt; the memo then has
  // digest_set false.
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  // Takes lower-case digits only, as unpacked writes them: '7' gives 7, 'b' gives 11, 'B' gives
  // -1.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "0f" gives 0 * 16 + 15 = 15.
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return out;
}

// The inverse of packed: a byte 15 becomes "0f", with its leading zero.
std::string unpacked(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// The loop's callbacks, the handlers and the metrics hold `this`, so the controller has to stay at
// one address while they can be called. The settings are read from options_, as the parameter has
// been moved from by then.
Controller::Controller(asio::any_io_executor executor, kube::Client client,
                       ControllerOptions options, std::shared_ptr<Databases> databases,
                       kube::EventRecorder events, Metrics& metrics)
    : executor_(executor),
      client_(std::move(client)),
      options_(std::move(options)),
      databases_(std::move(databases)),
      events_(std::move(events)),
      metrics_(metrics),
      db_threads_(std::max<std::size_t>(1, options_.database_threads)),
      loop_(
          executor,
          kube::ControllerOptions{options_.workers, options_.resync_period, options_.queue},
          [this](const std::string& key) { return reconcile(key); },
          kube::ControllerHooks{
              [this] { spdlog::info("caches synced: {} bouncers", bouncers_->cache().size()); },
              [this](const std::string& key, const Outcome& outcome, kube::Clock::duration took) {
                // A requeue is a planned second look and is just counted; an error is logged as
                // well.
                switch (outcome.kind) {
                  case Outcome::Kind::done:
                    metrics_.reconciled(Metrics::Result::success, took);
                    break;
                  case Outcome::Kind::requeue_after:
                    metrics_.reconciled(Metrics::Result::requeue, took);
                    break;
                  case Outcome::Kind::error:
                    spdlog::warn("reconciling {}: {}", key, outcome.message);
                    metrics_.reconciled(Metrics::Result::error, took);
                    break;
                }
              }}) {
  kube::InformerOptions bouncer_options;
  bouncer_options.namespace_name = options_.namespace_name;
  kube::TypedHandlers<CachedBouncer> bouncer_handlers;
  bouncer_handlers.on_decode_failure = [](const kube::DecodeFailure& f) {
    spdlog::warn("skipped a SojuBouncer ({}): {}", f.where, f.message);
  };
  bouncer_handlers.on_error = [](const kube::Error& e) {
    spdlog::warn("watching SojuBouncers: {}", e.message);
  };
  bouncers_ = std::make_unique<kube::TypedInformer<CachedBouncer>>(
      client_, k8s::bouncer_resource_type(), bouncer_options,
      loop_.primary_handlers<CachedBouncer>(key_of, std::move(bouncer_handlers)), decode_cached);
  loop_.watch(*bouncers_);
  // The cache's keys include bouncers that could not be decoded, so a resync goes through those
  // too.
  loop_.resync_keys([this] { return bouncers_->cache().keys(); });

  // Certificates may not be served (no cert-manager): their cache is used once it syncs, and
  // objects are read directly until then.
  auto child_informer = [this](kube::ResourceType type, bool needed) -> ChildKind {
    kube::InformerOptions o;
    o.namespace_name = options_.namespace_name;
    // The cache holds metadata without a Secret's data or a Deployment's status. That is why
    // passwords, certificates and replica counts come from a memo or a direct read.
    o.metadata_only = true;
    // Objects without the managed-by label do not reach these caches, even when they bear a
    // child's name.
    o.label_selector = std::string(kManagedByLabel) + "=" + std::string(kManagedByValue);
    kube::TypedHandlers<kube::ObjectHead> h;
    // The handler keeps its own copy of the plural, because `type` is a parameter that ends with
    // this call while the handler lives on.
    h.on_error = [plural = type.plural](const kube::Error& e) {
      spdlog::warn("watching {}: {}", plural, e.message);
    };
    h.on_decode_failure = [plural = type.plural](const kube::DecodeFailure& f) {
      spdlog::warn("skipped one of the {} ({}): {}", plural, f.where, f.message);
    };
    // `type` is copied here and moved only in the return below.
    child_informers_.push_back(std::make_unique<ChildInformer>(
        client_, type, std::move(o), loop_.owner_handlers<kube::ObjectHead>(owner_of, std::move(h)),
        [](Json&& object) {
          // Of the labels, only the one that names a cert-manager Secret's bouncer is needed.
          static const kube::HeadOptions kept{{std::string(kInstanceLabel)}};
          return kube::decode_head(object, kept);
        }));
    loop_.watch(*child_informers_.back(), needed);
    // The informer's position doubles as the kind's memo index: 0 for Deployments, 1 for Services,
    // 2 for Secrets and 3 for Certificates, in the order of the calls below.
    return ChildKind{std::move(type), child_informers_.back().get(), child_informers_.size() - 1};
  };
  deployments_ = child_informer(kube::resources::deployments(), true);
  services_ = child_informer(kube::resources::services(), true);
  secrets_ = child_informer(kube::resources::secrets(), true);
  certificates_ = child_informer(certificate_type(), false);
  metrics_.set_queue_depth([this] { return loop_.queue_depth(); });
  metrics_.set_bouncers([this] { return bouncers_->cache().size(); });
}

// Waits for database work still running on the threads, so that it does not outlive the members it
// may use.
Controller::~Controller() { db_threads_.join(); }

// Maps a changed child to the bouncer to reconcile. A Secret irc-tls in namespace chat with no
// matching owner but the instance label irc leads to the key of chat and irc. A label can be set
// by anyone, so this wakes a bouncer and proves nothing about ownership.
std::optional<std::string> Controller::owner_of(const kube::ObjectHead& child) {
  if (auto key = kube::controller_owner_key(child, k8s::bouncer_resource::kApiVersion,
                                            k8s::bouncer_resource::kKind))
    return key;
  // cert-manager's Secret has no owner, or its Certificate, and the labels the Certificate
  // asked for: the reconcile decides whether it is the bouncer's.
  if (auto instance = child.label(kInstanceLabel))
    return kube::object_key(child.namespace_name(), *instance);
  return std::nullopt;
}

asio::awaitable<void> Controller::run() { co_await loop_.run(); }

void Controller::stop() { loop_.stop(); }

// Runs `work` on a database thread while the caller is suspended, and the caller goes on with its
// own executor afterwards. The closure is moved into co_spawn, which keeps it until the coroutine
// is done; that matters because the coroutine reaches `work` through the closure. An exception
// from `work` is thrown again in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> Controller::on_db_thread(F work) {
  auto task = [work = std::move(work)]() -> asio::awaitable<std::invoke_result_t<F>> {
    co_return work();
  };
  co_return co_await asio::co_spawn(db_threads_.get_executor(), std::move(task),
                                    asio::use_awaitable);
}

// Works from the name alone, as the bouncer itself may be gone already. Erasing the memos also
// drops the passwords they remember.
void Controller::forget_children(const std::string& ns, const std::string& name) {
  const ChildNames names = child_names(name);
  memo(deployments_.memo).erase(kube::object_key(ns, names.deployment));
  memo(services_.memo).erase(kube::object_key(ns, names.service));
  for (const auto* secret : {&names.config_secret, &names.db_secret, &names.login_secret})
    memo(secrets_.memo).erase(kube::object_key(ns, *secret));
  memo(kTlsMemo).erase(kube::object_key(ns, names.tls_secret));
  memo(certificates_.memo).erase(kube::object_key(ns, names.certificate));
}

// Decides by what the cache holds now, not by the event that brought the key, so several events
// for one bouncer can be met by one pass.
asio::awaitable<Outcome> Controller::reconcile(const std::string& key) {
  auto cached = bouncers_->cache().get(key);
  // The bouncer has left the cache. Nothing is deleted here: the children go by their owner
  // references, and finalize drops the database before it gives up the finalizer.
  if (!cached) {
    const auto split = kube::split_object_key(key);
    forget_children(split.namespace_name, split.name);
    warned_.erase(key);
    noted_.erase(key);
    co_return Outcome{};
  }
  if (!*cached) {
    // Said once per version of the object; no status is written for what cannot be read.
    const Undecodable& problem = cached->error();
    // A key seen for the first time gets an empty entry, which differs from the object's
    // resourceVersion, so the first sight is reported.
    if (warned_[key] != problem.ref.resource_version) {
      // Noted before the Event is sent, so a failure to record it does not bring the warning back
      // on each pass.
      warned_[key] = problem.ref.resource_version;
      spdlog::warn("cannot read SojuBouncer {}: {}", key, problem.message);
      co_await warn(problem.ref, "DecodeFailed",
                    "bouncer-operator cannot read this SojuBouncer: " + problem.message);
    }
    // Done and not an error: trying again cannot help until the object changes, and a change wakes
    // the key.
    co_return Outcome{};
  }
  warned_.erase(key);
  const SojuBouncer& bouncer = **cached;
  // Tested before anything is built, since Kubernetes accepts no new finalizers on an object that
  // is being deleted and its children would be made for nothing.
  if (bouncer.metadata.deletion_timestamp) co_return co_await finalize(bouncer);
  co_return co_await reconcile_bouncer(bouncer);
}

asio::awaitable<void> Controller::warn(kube::ObjectReference ref, std::string reason,
                                       std::string note) {
  // Named before it is awaited: g++ 12 may copy a temporary holding strings byte for byte.
  kube::EventDetails details{kube::EventType::warning, std::move(reason), "Reconcile",
                             std::move(note)};
  // An Event that cannot be recorded is logged and otherwise ignored; it does not change the
  // outcome of the reconcile.
  auto recorded = co_await events_.record(ref, std::move(details));
  if (recorded)
    metrics_.wrote("create");
  else
    spdlog::warn("cannot record an Event on {}/{}: {}", ref.namespace_name, ref.name,
                 recorded.error().message);
}

// Keeps "not there" apart from "could not ask": an empty optional is a missing object, an error is
// a failed request. If the two were mixed up, known_password would call for a new password
// whenever the server could not be reached.
asio::awaitable<std::expected<std::optional<Json>, kube::Error>> Controller::read(
    const ChildKind& kind, const std::string& ns, const std::string& name) {
  auto live = co_await client_.get(kind.type, ns, name);
  if (live) co_return std::optional<Json>(std::move(*live));
  if (live.error().kind == kube::Error::Kind::not_found) co_return std::optional<Json>();
  co_return std::unexpected(live.error());
}

// Succeeds when the object is gone, was never there or belongs to someone else, so it can be
// repeated. Only a failed request is an error.
asio::awaitable<std::expected<void, kube::Error>> Controller::remove_controlled(
    const ChildKind& kind, const std::string& ns, const std::string& name,
    const std::string& owner_uid) {
  auto live = co_await read(kind, ns, name);
  if (!live) co_return std::unexpected(live.error());
  if (!*live) co_return std::expected<void, kube::Error>{};
  if (!kube::controlled_by(**live, owner_uid)) {
    spdlog::info("{} {}/{} is not this bouncer's: left alone", kind.type.kind, ns, name);
    co_return std::expected<void, kube::Error>{};
  }
  kube::DeleteOptions options;
  // Ties the delete to the object just read. If another one has taken the name since, the uid
  // differs and the server refuses.
  options.precondition_uid = (**live)["metadata"].value("uid", "");
  auto removed = co_await client_.remove(kind.type, ns, name, options);
  if (removed) {
    metrics_.wrote("delete");
    co_return std::expected<void, kube::Error>{};
  }
  // Gone meanwhile, or replaced by another object of the name (the precondition failed).
  if (removed.error().kind == kube::Error::Kind::not_found ||
      removed.error().kind == kube::Error::Kind::conflict)
    co_return std::expected<void, kube::Error>{};
  co_return std::unexpected(removed.error());
}

// Brings one child in line and returns its memo. Without a change that costs no request; otherwise
// kube::apply_object does the work and the memo is filled from the live object it returns.
asio::awaitable<std::expected<const Controller::Memo*, Controller::ApplyFailure>> Controller::apply(
    const ChildKind& kind, Json desired, const std::string& uid) {
  const std::string ns = desired["metadata"]["namespace"];
  const std::string name = desired["metadata"]["name"];
  // Taken, like the namespace and name, before `desired` is moved into apply_object.
  const std::string digest = kube::digest_of(desired, kDigestAnnotation);
  const std::string mkey = kube::object_key(ns, name);
  auto& memos = memo(kind.memo);
  const bool cache_usable = kind.informer && kind.informer->has_synced();
  ChildInformer::Value cached =
      cache_usable ? kind.informer->cache().get(kube::object_key(ns, name)) : nullptr;
  if (cached) {
    auto it = memos.find(mkey);
    // The digest notices a change in what the operator builds, the resourceVersion a change to the
    // live object. A Deployment's new status raises its resourceVersion too, so the replica counts
    // below are then taken afresh.
    if (it != memos.end() && it->second.digest_set && packed(digest) == it->second.digest &&
        it->second.resource_version == cached->resource_version())
      co_return &it->second;  // unchanged since it was last found in line
  }
  kube::ApplyOptions options;
  options.rules = child_rules(uid);
  // Absence means something only after the first sync; an empty cache before that says nothing
  // about the server.
  options.known_absent = cache_usable && !cached;
  options.on_write = [this](std::string_view verb) { metrics_.wrote(std::string(verb)); };
  auto applied = co_await kube::apply_object(client_, kind.type, std::move(desired),
                                             std::move(options));
  if (!applied) {
    using K = kube::ApplyFailure::Kind;
    // foreign and refused are kept apart from transient because child_failure puts the first two
    // in the status and turns the last into an error. transient leaves the switch for the return
    // after it.
    switch (applied.error().kind) {
      case K::foreign:
        co_return std::unexpected(ApplyFailure{
            ApplyFailure::Kind::foreign,
            kind.type.kind + " " + ns + "/" + name + " exists and is not this bouncer's"});
      case K::refused:
        co_return std::unexpected(
            ApplyFailure{ApplyFailure::Kind::refused, std::move(applied.error().message)});
      case K::transient:
        break;
    }
    co_return std::unexpected(
        ApplyFailure{ApplyFailure::Kind::transient, std::move(applied.error().message)});
  }
  const Json& live = applied->object;
  Memo& m = memos[mkey];
  // The version comes from the object apply_object returned. When the watch delivers that same
  // version, the next pass takes the short way out; a cache that still lags behind merely costs
  // another apply.
  m.resource_version = metadata_string(live, "resourceVersion");
  const auto packed_digest = packed(digest);
  m.digest_set = packed_digest.has_value();
  m.digest = packed_digest.value_or(std::array<unsigned char, 32>{});
  m.generation = metadata_generation(live);
  // A Deployment that has no status yet counts as 0 replicas and observed generation 0.
  const Json status = live.value("status", Json::object());
  m.available_replicas = status.is_object() ? status.value("availableReplicas", 0) : 0;
  m.observed_generation =
      status.is_object() ? status.value("observedGeneration", std::int64_t{0}) : 0;
  // Kept so that known_password can answer without reading the Secret. A child with no such key
  // clears it, so no old password stays behind.
  if (auto pw = secret_value(live, "password"))
    m.password = *pw;
  else
    m.password.clear();
  // Points at the memo itself, so it is good only until the entry is erased.
  co_return &m;
}

// Finds the password stored in one of the bouncer's own Secrets. An empty optional tells the
// caller to make a new one; an error means that the answer is unknown or the Secret is someone
// else's, and then no password may be made up.
asio::awaitable<std::expected<std::optional<std::string>, Controller::ApplyFailure>>
Controller::known_password(const SojuBouncer& bouncer, const std::string& name) {
  const std::string& ns = *bouncer.metadata.namespace_;
  const std::string mkey = kube::object_key(ns, name);
  auto& memos = memo(secrets_.memo);
  ChildInformer::Value cached = secrets_.informer->cache().get(kube::object_key(ns, name));
  if (!cached) co_return std::optional<std::string>();
  auto it = memos.find(mkey);
  // The remembered password counts only while the Secret still has the version it was read from.
  if (it != memos.end() && !it->second.password.empty() &&
      it->second.resource_version == cached->resource_version())
    co_return std::optional<std::string>(it->second.password);
  auto live = co_await read(secrets_, ns, name);
  if (!live)
    co_return std::unexpected(ApplyFailure{ApplyFailure::Kind::transient, live.error().message});
  if (!*live) co_return std::optional<std::string>();
  // Checked before the password is used, so that a value from someone else's Secret does not
  // become this bouncer's.
  if (!kube::controlled_by(**live, *bouncer.metadata.uid))
    co_return std::unexpected(ApplyFailure{ApplyFailure::Kind::foreign,
                                           "Secret " + ns + "/" + name + " is not this bouncer's"});
  auto password = secret_value(**live, "password");
  // A Secret without a usable password is treated like a missing one.
  if (!password || password->empty()) co_return std::optional<std::string>();
  co_return password;
}

// Gives a digest of the certificate and key soju serves, or an empty string while there is none. A
// Secret that was not made for this bouncer's Certificate is a foreign failure.
asio::awaitable<std::expected<std::string, Controller::ApplyFailure>> Controller::tls_digest(
    const SojuBouncer& bouncer) {
  const std::string& ns = *bouncer.metadata.namespace_;
  const ChildNames names = child_names(*bouncer.metadata.name);
  const std::string mkey = kube::object_key(ns, names.tls_secret);
  auto& memos = memo(kTlsMemo);
  ChildInformer::Value cached =
      secrets_.informer->cache().get(kube::object_key(ns, names.tls_secret));
  if (cached) {
    auto it = memos.find(mkey);
    // A Secret seen before but not yet filled has digest_set false and gives the empty string
    // again, without a read, until its version changes.
    if (it != memos.end() &&
        it->second.resource_version == cached->resource_version())
      co_return it->second.digest_set ? unpacked(it->second.digest) : std::string();
  }
  // Not in the cache: missing, not filled yet, or someone else's (without the labels).
  auto live = co_await read(secrets_, ns, names.tls_secret);
  if (!live)
    co_return std::unexpected(ApplyFailure{ApplyFailure::Kind::transient, live.error().message});
  if (!*live) co_return std::string();
  const Json& meta = (**live)["metadata"];
  const Json annotations = meta.value("annotations", Json::object());
  bool from_our_certificate =
      annotations.is_object() &&
      annotations.value(std::string(kCertificateNameAnnotation), "") == names.certificate;
  // Reached when the annotation matches but the Secret has owners and the bouncer is not the
  // controlling one.
  if (from_our_certificate && meta.contains("ownerReferences") &&
      !kube::controlled_by(**live, *bouncer.metadata.uid)) {
    // cert-manager run with --enable-certificate-owner-ref makes the Certificate the Secret's
    // controller: ours only if that is the Certificate this bouncer controls.
    auto certificate = co_await read(certificates_, ns, names.certificate);
    if (!certificate)
      co_return std::unexpected(
          ApplyFailure{ApplyFailure::Kind::transient, certificate.error().message});
    const std::string certificate_uid =
        *certificate ? metadata_string(**certificate, "uid") : std::string();
    // The order counts: a uid that is not empty shows that the Certificate was found, so it can be
    // dereferenced in the next two tests. Together they follow the chain from the bouncer to the
    // Certificate to the Secret.
    from_our_certificate = !certificate_uid.empty() &&
                           kube::controlled_by(**certificate, *bouncer.metadata.uid) &&
                           kube::controlled_by(**live, certificate_uid);
  }
  if (!from_our_certificate)
    co_return std::unexpected(
        ApplyFailure{ApplyFailure::Kind::foreign,
                     "Secret " + ns + "/" + names.tls_secret +
                         " exists and was not made for this bouncer's Certificate"});
  const auto crt = secret_value(**live, "tls.crt");
  const auto key = secret_value(**live, "tls.key");
  std::string digest;
  // Half a pair, or an empty half, leaves the digest empty. The two inner digests have 64
  // characters each, so the 128 characters hashed here split in one way only.
  if (crt && key && !crt->empty() && !key->empty())
    digest = encoding::sha256_hex(encoding::sha256_hex(*crt) + encoding::sha256_hex(*key));
  // Kept under kTlsMemo and apart from secrets_.memo, because this digest covers the Secret's
  // content and not an object the operator built.
  Memo& m = memos[mkey];
  m.resource_version = metadata_string(**live, "resourceVersion");
  const auto packed_digest = packed(digest);
  m.digest_set = packed_digest.has_value();
  m.digest = packed_digest.value_or(std::array<unsigned char, 32>{});
  co_return digest;
}

// A merge patch replaces a list as a whole, so `finalizers` has to be the complete list, with
// those of others in it.
asio::awaitable<bool> Controller::set_finalizers(const SojuBouncer& bouncer,
                                                 std::vector<std::string> finalizers) {
  // The resourceVersion makes the patch conditional: finalizers others added meanwhile are
  // never lost.
  Json patch = {{"metadata",
                 {{"finalizers", std::move(finalizers)},
                  {"resourceVersion", bouncer.metadata.resource_version.value_or("")}}}};
  auto patched =
      co_await client_.patch(k8s::bouncer_resource_type(), *bouncer.metadata.namespace_,
                             *bouncer.metadata.name, kube::PatchType::merge, patch);
  // Logged as information only, since a conflict with another writer is ordinary; the callers turn
  // false into an error.
  if (!patched) {
    spdlog::info("finalizers of {}/{}: {}", *bouncer.metadata.namespace_, *bouncer.metadata.name,
                 patched.error().message);
    co_return false;
  }
  metrics_.wrote("patch");
  co_return true;
}

// Works out the next status from the present one and writes it if they differ. Returns true also
// when there was nothing to write.
asio::awaitable<bool> Controller::write_status(const SojuBouncer& bouncer,
                                               const ReadyState& state) {
  auto next = next_status(bouncer.status, state, bouncer.metadata.generation.value_or(0),
                          kube::format_time(kube::WallClock::now()));
  // Without this test each pass would write a status, and each write would come back through the
  // watch as a change.
  if (bouncer.status && *bouncer.status == next) co_return true;
  auto patched = co_await client_.patch_status(k8s::bouncer_resource_type(),
                                               *bouncer.metadata.namespace_, *bouncer.metadata.name,
                                               kube::PatchType::merge, status_patch(next));
  if (!patched) {
    spdlog::warn("status of {}/{}: {}", *bouncer.metadata.namespace_, *bouncer.metadata.name,
                 patched.error().message);
    co_return false;
  }
  metrics_.wrote("patch");
  co_return true;
}

// Turns a failed apply or Secret lookup into the outcome of the whole reconcile. A transient
// failure becomes an error and leaves the status as it was, so that a short outage does not show
// up there.
asio::awaitable<Outcome> Controller::child_failure(const SojuBouncer& bouncer,
                                                   const ApplyFailure& failure) {
  if (failure.kind == ApplyFailure::Kind::transient) co_return error(failure.message);
  // Someone else's object of a child's name, or one the API server refuses: said in the
  // status, and looked at again a minute later.
  const ReadyState state{
      false,
      std::string(failure.kind == ApplyFailure::Kind::foreign ? reason::kChildConflict
                                                              : reason::kApplyFailed),
      failure.message};
  // The result is not looked at, as the bouncer comes up again in a minute anyway.
  co_await write_status(bouncer, state);
  co_return Outcome{Outcome::Kind::requeue_after, std::chrono::seconds(60), {}};
}

// Takes a bouncer from its spec to its status, and leaves at the first step that fails. Later
// passes start from the top, so each step must accept that it was done before.
asio::awaitable<Outcome> Controller::reconcile_bouncer(const SojuBouncer& bouncer) {
  const std::string& ns = *bouncer.metadata.namespace_;
  const std::string& name = *bouncer.metadata.name;
  const std::string uid = bouncer.metadata.uid.value_or("");
  // The state is a named local: g++ 12 mishandles temporaries holding strings that live across
  // a co_await.
  ReadyState failed;

  // A spec that cannot be built is said in the status; a change of it wakes the bouncer again.
  if (auto check = check_spec(bouncer, options_.build); !check) {
    failed = ReadyState{false, std::string(reason::kInvalidSpec), check.error().message};
    co_await write_status(bouncer, failed);
    // Done, as a wrong spec does not get better by trying again.
    co_return Outcome{};
  }

  const auto& finalizers = bouncer.metadata.finalizers;
  const std::string finalizer(kDatabaseFinalizer);
  // The finalizer has to be in place before the database is made. Otherwise a bouncer deleted in
  // between would vanish without finalize and leave its database behind.
  if (!finalizers || std::ranges::find(*finalizers, finalizer) == finalizers->end()) {
    // Starts from the finalizers already there, as the patch replaces the whole list.
    std::vector<std::string> with = finalizers.value_or(std::vector<std::string>{});
    with.push_back(finalizer);
    if (!co_await set_finalizers(bouncer, std::move(with)))
      co_return error("cannot add the finalizer");
    co_return Outcome{};  // the patched bouncer comes back through the watch
  }

  const ChildNames names = child_names(name);
  auto known = co_await known_password(bouncer, names.db_secret);
  if (!known) co_return co_await child_failure(bouncer, known.error());
  const bool password_known = known->has_value();
  // A new password is stored only when the database Secret is applied further down. If a step
  // between fails, the next pass finds none and makes another, which is why ensure is told whether
  // the password was known.
  const std::string password = password_known ? **known : random_password();
  const std::string db = database_name(uid);
  // Named before it is awaited: g++ 12 may copy a capturing temporary byte for byte.
  // The comment is readable by every role of the server: it names the bouncer by uid only,
  // never by the (user-chosen) name or namespace.
  auto ensure = [databases = databases_, db, password, password_known,
                 comment = "SojuBouncer uid " + uid] {
    // Runs on another thread, so the closure holds copies and a share in `databases` and no
    // reference into this coroutine.
    return databases->ensure(db, password, password_known, comment);
  };
  // Comes before the children are applied, so that the pod does not start with a login the
  // database has not got.
  auto ensured = co_await on_db_thread(std::move(ensure));
  if (!ensured) {
    // The server's words (host, port, the operator's role) are for the operator's log; the
    // bouncer's owner learns what they can act on: wait.
    spdlog::warn("database of SojuBouncer {}/{}: {}", ns, name, ensured.error().message);
    failed = ReadyState{false, std::string(reason::kDatabaseUnavailable),
                        "the bouncer's database cannot be made or reached right now; it is "
                        "tried again and the platform's operators can see why in their logs"};
    co_await write_status(bouncer, failed);
    co_return error(ensured.error().message);
  }
  if (ensured->database_created)
    spdlog::info("made database {} for SojuBouncer {}/{}", db, ns, name);

  std::optional<OauthCredentials> oauth;
  if (bouncer.spec.auth && bouncer.spec.auth->secret_ref) {
    auto secret = co_await read(secrets_, ns, *bouncer.spec.auth->secret_ref);
    // A failed read is an error to try again and not a missing Secret, so the status is left
    // alone.
    if (!secret) co_return error(secret.error().message);
    std::optional<std::string> id, secret_text;
    if (*secret) {
      id = secret_value(**secret, "client-id");
      secret_text = secret_value(**secret, "client-secret");
    }
    // A missing Secret and a Secret without one of the keys get the same status, as the owner
    // mends both in the same place.
    if (!id || !secret_text) {
      failed = ReadyState{false, std::string(reason::kAuthSecretNotFound),
                          "Secret " + ns + "/" + *bouncer.spec.auth->secret_ref +
                              " with keys client-id and client-secret is missing"};
      co_await write_status(bouncer, failed);
      // Others' Secrets are not watched: look again now and then.
      co_return Outcome{Outcome::Kind::requeue_after, std::chrono::seconds(30), {}};
    }
    oauth = OauthCredentials{*id, *secret_text};
  }

  // The last two fields, the login password and the TLS digest, stay empty unless one of the steps
  // below fills them.
  BuildInput input{password, oauth, {}, {}};
  if (!bouncer.spec.auth) {
    auto login = co_await known_password(bouncer, names.login_secret);
    if (!login) co_return co_await child_failure(bouncer, login.error());
    // A password already stored is used again; with a new one on each pass the login Secret would
    // change each time.
    input.login_password = login->has_value() ? **login : random_password();
  }
  if (needs_certificate(bouncer.spec, options_.build)) {
    auto digest = co_await tls_digest(bouncer);
    if (!digest) co_return co_await child_failure(bouncer, digest.error());
    // Empty until cert-manager has filled the Secret. When that happens its labels wake this
    // bouncer, and the new digest goes into the Deployment.
    input.tls_digest = std::move(*digest);
  }
  auto children = build_children(bouncer, options_.build, input);
  if (!children) {
    // check_spec rendered the configuration without the secrets; this time the real ones are in
    // it, so an error is still handled.
    failed = ReadyState{false, std::string(reason::kInvalidSpec), children.error().message};
    co_await write_status(bouncer, failed);
    co_return Outcome{};
  }
  const Memo* deployment = nullptr;
  // Picks the informer and memo by the kind written in the child itself.
  auto kind_of = [this](const Json& child) -> const ChildKind* {
    const std::string k = child.value("kind", "");
    if (k == "Deployment") return &deployments_;
    if (k == "Service") return &services_;
    if (k == "Certificate") return &certificates_;
    if (k == "Secret") return &secrets_;
    return nullptr;  // a kind the operator neither builds nor watches
  };
  // Stops at the first child that fails. If the configuration Secret is refused, the Deployment
  // that would use it is not touched.
  for (const Json* child : children->in_order()) {
    const ChildKind* kind = kind_of(*child);
    if (!kind) co_return error("no informer for a child of kind " + child->value("kind", "?"));
    // The child is copied, as apply moves from its argument.
    auto applied = co_await apply(*kind, *child, uid);
    if (!applied) co_return co_await child_failure(bouncer, applied.error());
    // Compares addresses, which works because in_order points into `children`. The memo kept here
    // holds the numbers for the status.
    if (child == &children->deployment) deployment = *applied;
  }

  // A certificate no longer wanted (tls taken out of the spec) goes.
  if (!children->certificate) {
    const std::string cert = child_names(name).certificate;
    // Asking the cache first saves a request on each pass of a bouncer without TLS. Before the
    // first sync, or with no cert-manager, nothing is removed; a later pass does it.
    ChildInformer::Value cached =
        certificates_.informer->has_synced()
            ? certificates_.informer->cache().get(kube::object_key(ns, cert))
            : nullptr;
    if (cached && cached->controlled_by(uid)) {
      if (auto removed = co_await remove_controlled(certificates_, ns, cert, uid); !removed)
        co_return error(removed.error().message);
      // Drops the version and digest of the deleted Certificate, so that one wanted again later
      // starts without a memo.
      memo(certificates_.memo).erase(kube::object_key(ns, cert));
    }
  }

  // Takes the numbers from the Deployment's memo, so an unchanged Deployment needs no read here.
  const ReadyState state =
      readiness(DeploymentReport{deployment->generation, deployment->available_replicas,
                                 deployment->observed_generation},
                ns + "/" + child_names(name).deployment, children->notes);
  if (!children->notes.empty()) {
    const std::string key = kube::object_key(ns, name);
    const std::int64_t generation = bouncer.metadata.generation.value_or(0);
    // Said once per generation of the spec: a resync at generation 3 stays silent, an edit that
    // makes it 4 brings the Event again. The entry lives in memory, so a restarted operator says
    // it once more.
    if (auto it = noted_.find(key); it == noted_.end() || it->second != generation) {
      noted_[key] = generation;
      std::string note;
      // Two notes "a" and "b" become "a; b".
      for (const auto& n : children->notes) note += (note.empty() ? "" : "; ") + n;
      co_await warn(reference_of(bouncer), "UnsupportedField", std::move(note));
    }
  }
  // An error here makes the pass count as failed although the children are in place, since the
  // status would otherwise stay out of date.
  if (!co_await write_status(bouncer, state)) co_return error("cannot write the status");
  co_return Outcome{};
}

// Undoes what the owner references cannot reach: the database and its role. The finalizer is taken
// off last, so a failure at an earlier step keeps the bouncer and the work is tried again.
asio::awaitable<Outcome> Controller::finalize(const SojuBouncer& bouncer) {
  const std::string finalizer(kDatabaseFinalizer);
  const auto& finalizers = bouncer.metadata.finalizers;
  // Without the operator's finalizer there is nothing left to do, for instance when it was taken
  // off already and another finalizer still holds the bouncer.
  if (!finalizers || std::ranges::find(*finalizers, finalizer) == finalizers->end())
    co_return Outcome{};
  const std::string& ns = *bouncer.metadata.namespace_;
  const std::string& name = *bouncer.metadata.name;
  // soju stops before its database goes, so that it does not write into a dropping database.
  // Only this bouncer's Deployment: one of the same name made by someone else stays.
  auto removed = co_await remove_controlled(deployments_, ns, child_names(name).deployment,
                                            bouncer.metadata.uid.value_or(""));
  if (!removed) co_return error(removed.error().message);
  // The same uid gives the same name as in reconcile_bouncer, so nothing had to be written down
  // for this.
  const std::string db = database_name(bouncer.metadata.uid.value_or(""));
  auto drop = [databases = databases_, db] { return databases->drop(db); };
  auto dropped = co_await on_db_thread(std::move(drop));
  if (!dropped) co_return error(dropped.error().message);  // the finalizer stays
  spdlog::info("dropped database {} of SojuBouncer {}/{}", db, ns, name);
  // Finalizers of others stay, in their order; Kubernetes keeps the bouncer until those are gone
  // too.
  std::vector<std::string> rest;
  for (const auto& f : *finalizers)
    if (f != finalizer) rest.push_back(f);
  // If this patch fails, the next pass goes through the removal and the drop again, although both
  // were done.
  if (!co_await set_finalizers(bouncer, std::move(rest)))
    co_return error("cannot remove the finalizer");
  // Drops the remembered versions and passwords at once, without waiting for the bouncer to leave
  // the cache.
  forget_children(ns, name);
  co_return Outcome{};
}

}  // namespace bouncer
