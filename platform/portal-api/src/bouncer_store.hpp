// The users' bouncers in the Kubernetes API: a user's bouncers are listed by the owner label
// and then checked by spec.owner, the authority; another user's bouncer is treated exactly as
// a missing one. Every read goes to the API server (no cache), so a user sees at once what
// they just created or deleted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <vector>

#include "k8s.hpp"
#include "k8s/bouncer_resource_type.hpp"
#include "kube/client.hpp"

namespace portal {

struct StoreError {
  enum class Kind {
    unavailable,  // the API server did not answer (connection, deadline): try again later
    not_found,    // no such bouncer of this user
    name_taken,   // an object of that name exists (whoever owns it)
    refused,      // the API server refused the object as invalid
    failed,       // any other failure (credentials, unreadable answers, ...)
  };
  Kind kind = Kind::failed;
  std::string message;  // for the log; never shown to users as is
};

using k8s::bouncer_resource_type;

// Calls may run at once from any coroutines; the store is copied freely.
class BouncerStore {
 public:
  BouncerStore(kube::Client client, std::string namespace_name)
      : client_(std::move(client)), namespace_(std::move(namespace_name)) {}

  // The user's bouncers ordered by name, those being deleted included. Objects that cannot be
  // read are left out (and logged). One user has a handful of bouncers (the plan limits), so
  // the listing is bounded far below what a misbehaving server could send: kListLimits.
  boost::asio::awaitable<std::expected<std::vector<SojuBouncer>, StoreError>> list_owned(
      std::string sub) const;

  // The user's bouncer of that name; not_found when it is missing or someone else's.
  boost::asio::awaitable<std::expected<SojuBouncer, StoreError>> get_owned(std::string sub,
                                                                           std::string name) const;

  // Creates the object (it must carry no status) and returns it as stored.
  boost::asio::awaitable<std::expected<SojuBouncer, StoreError>> create(SojuBouncer bouncer) const;

  // Deletes the user's bouncer of that name, only if it is still the object that was checked
  // (uid precondition); not_found when it is missing or someone else's.
  boost::asio::awaitable<std::expected<void, StoreError>> remove_owned(std::string sub,
                                                                       std::string name) const;

  const std::string& namespace_name() const { return namespace_; }

  // At most 20 pages, 1,000 objects, 8 MiB and 20 s for one user's list.
  static kube::ListAllLimits list_limits();

 private:
  kube::Client client_;
  std::string namespace_;
};

// True for a bouncer marked for deletion (it may linger while finalizers run).
bool is_being_deleted(const SojuBouncer& bouncer);

}  // namespace portal
