// Reads and writes of the users' bouncers through the Kubernetes client.
#include "bouncer_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <k8s/bouncer_resource.hpp>

#include "bouncer_api.hpp"
#include "web/log.hpp"

namespace portal {

namespace {

// A conflict has no case of its own and would end as `failed`, so remove_owned has to deal with it
// before calling this.
StoreError from_kube(const kube::Error& e) {
  using K = kube::Error::Kind;
  switch (e.kind) {
    case K::transport:
    case K::timeout:
      return {StoreError::Kind::unavailable, e.message};
    case K::not_found:
      return {StoreError::Kind::not_found, e.message};
    case K::already_exists:
      return {StoreError::Kind::name_taken, e.message};
    case K::invalid:
      return {StoreError::Kind::refused, e.message};
    default:
      return {StoreError::Kind::failed, e.message};
  }
}

// The object is written out as text so that the portal's own strict decoder reads it. The
// `replace` handler turns invalid UTF-8 into U+FFFD, where the default handler would throw out of
// the coroutine.
std::expected<SojuBouncer, std::string> decode(const kube::Json& object) {
  auto decoded =
      decode_soju_bouncer(object.dump(-1, ' ', false, kube::Json::error_handler_t::replace));
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(*decoded);
}

// A bouncer without an owner belongs to nobody and matches no user.
bool owned_by(const SojuBouncer& bouncer, const std::string& sub) {
  return bouncer.spec.owner && *bouncer.spec.owner == sub;
}

}  // namespace

bool is_being_deleted(const SojuBouncer& bouncer) {
  return bouncer.metadata.deletion_timestamp.has_value();
}

// With the 100 objects per page that list_owned asks for, full pages reach the 1,000-object bound
// after ten; the 20-page bound matters when the server sends shorter ones.
kube::ListAllLimits BouncerStore::list_limits() {
  kube::ListAllLimits limits;
  limits.max_pages = 20;
  limits.max_items = 1000;
  limits.max_bytes = std::size_t{8} << 20;
  limits.deadline = std::chrono::seconds(20);
  return limits;
}

boost::asio::awaitable<std::expected<std::vector<SojuBouncer>, StoreError>>
BouncerStore::list_owned(std::string sub) const {
  // The selector only narrows what the server sends. Anyone able to label an object could put it
  // in this list, so owned_by below still decides on each one.
  kube::ListOptions options;
  options.label_selector = owner_selector(sub);
  options.limit = 100;
  auto list =
      co_await client_.list_all(bouncer_resource_type(), namespace_, options, list_limits());
  if (!list) co_return std::unexpected(from_kube(list.error()));
  std::vector<SojuBouncer> out;
  for (const auto& item : list->items) {
    auto bouncer = decode(item);
    if (!bouncer) {
      // One broken object must not hide the user's other bouncers.
      std::string name = item.contains("metadata") && item["metadata"].is_object() &&
                                 item["metadata"].contains("name") &&
                                 item["metadata"]["name"].is_string()
                             ? item["metadata"]["name"].get<std::string>()
                             : std::string("?");
      web::log::error("bouncer_unreadable", {{"name", name}, {"error", bouncer.error()}});
      continue;
    }
    if (owned_by(*bouncer, sub)) out.push_back(std::move(*bouncer));
  }
  // Names are unique within a namespace, so the order is the same on every call whatever order the
  // server used.
  std::sort(out.begin(), out.end(), [](const SojuBouncer& a, const SojuBouncer& b) {
    return a.metadata.name.value_or("") < b.metadata.name.value_or("");
  });
  co_return out;
}

// The strings are taken by value because the coroutine suspends at the request, and a reference to
// a caller's temporary could dangle by the time it resumes.
boost::asio::awaitable<std::expected<SojuBouncer, StoreError>> BouncerStore::get_owned(
    std::string sub, std::string name) const {
  auto object = co_await client_.get(bouncer_resource_type(), namespace_, name);
  if (!object) co_return std::unexpected(from_kube(object.error()));
  auto bouncer = decode(*object);
  if (!bouncer) {
    web::log::error("bouncer_unreadable", {{"name", name}, {"error", bouncer.error()}});
    co_return std::unexpected(StoreError{StoreError::Kind::failed, bouncer.error()});
  }
  // The kind is the same as for a missing bouncer, so a caller cannot tell that the name is in use
  // by someone else. Only the message, meant for the log, says so.
  if (!owned_by(*bouncer, sub))
    co_return std::unexpected(
        StoreError{StoreError::Kind::not_found, fmt::format("{} belongs to another user", name)});
  co_return std::move(*bouncer);
}

boost::asio::awaitable<std::expected<SojuBouncer, StoreError>> BouncerStore::create(
    SojuBouncer bouncer) const {
  bouncer.status.reset();  // the operator alone writes status, in its own form
  // The encoder's own text goes out: its key order is the resource's (a JSON tree would sort
  // the keys).
  auto created = co_await client_.create_encoded(bouncer_resource_type(), namespace_,
                                                 bouncer.metadata.name.value_or(""),
                                                 encode_soju_bouncer(bouncer));
  if (!created) {
    // A missing namespace answers 404 too; it is not the user's bouncer that is missing.
    if (created.error().kind == kube::Error::Kind::not_found)
      co_return std::unexpected(StoreError{StoreError::Kind::failed, created.error().message});
    co_return std::unexpected(from_kube(created.error()));
  }
  // The answer is decoded so that the caller gets the object with what the server filled in, such
  // as its uid. The object already exists at this point, so an error from here does not mean that
  // nothing was created.
  auto stored = decode(*created);
  if (!stored) co_return std::unexpected(StoreError{StoreError::Kind::failed, stored.error()});
  co_return std::move(*stored);
}

boost::asio::awaitable<std::expected<void, StoreError>> BouncerStore::remove_owned(
    std::string sub, std::string name) const {
  // The ownership check comes first, and its errors are returned unchanged, so deleting another
  // user's bouncer looks like deleting a missing one.
  auto bouncer = co_await get_owned(sub, name);
  if (!bouncer) co_return std::unexpected(std::move(bouncer.error()));
  kube::DeleteOptions options;
  // The bouncer could be deleted and its name taken by another user between the check and this
  // request. The uid ties the deletion to the object that was checked; a newcomer has another uid,
  // and the server answers with a conflict.
  options.precondition_uid = bouncer->metadata.uid;
  // Background propagation removes the bouncer without first waiting for the objects that depend
  // on it; the cluster's garbage collector clears those afterwards.
  options.propagation_policy = kube::PropagationPolicy::background;
  auto removed = co_await client_.remove(bouncer_resource_type(), namespace_, name, options);
  if (!removed) {
    // Gone in between, or replaced by another object of that name (uid precondition).
    if (removed.error().kind == kube::Error::Kind::conflict)
      co_return std::unexpected(StoreError{StoreError::Kind::not_found, removed.error().message});
    co_return std::unexpected(from_kube(removed.error()));
  }
  // Success means the server accepted the deletion. While finalizers run, the bouncer still shows
  // up in list_owned, and is_being_deleted tells it apart.
  co_return std::expected<void, StoreError>{};
}

}  // namespace portal
