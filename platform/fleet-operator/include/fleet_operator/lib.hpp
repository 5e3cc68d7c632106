// The typed description of one platform component and the pure functions that turn it into
// the Kubernetes objects that run it: an apps/v1 Deployment, a v1 Service for its ports and a
// v1 PersistentVolumeClaim per persistent volume. Nothing here talks to a cluster.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fleet_operator {

using Json = nlohmann::json;

// The platform every component belongs to (label app.kubernetes.io/part-of).
inline constexpr std::string_view kPartOf = "tarnwick";
// Who manages the objects (label app.kubernetes.io/managed-by).
inline constexpr std::string_view kManagedBy = "fleet-operator";

struct Error {
  std::string message;  // names the component, object or field and the bad value
};

// A TCP port the container listens on; `name` is how probes and the Service refer to it.
struct ContainerPort {
  std::string name;  // IANA service name: 1 to 15 lower-case letters, digits and '-'
  std::uint16_t port = 0;

  friend bool operator==(const ContainerPort&, const ContainerPort&) = default;
};

// An environment value read from a key of a Secret in the component's namespace.
struct SecretKeyRef {
  std::string secret;
  std::string key;

  friend bool operator==(const SecretKeyRef&, const SecretKeyRef&) = default;
};

struct EnvVar {
  std::string name;
  std::variant<std::string, SecretKeyRef> value;  // a plain value or a Secret's key

  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// An HTTP GET probe against one of the component's ports (by name).
struct HttpProbe {
  std::string path;  // starts with '/'
  std::string port;  // a ContainerPort's name
  std::int32_t initial_delay_seconds = 0;
  std::int32_t period_seconds = 10;
  std::int32_t timeout_seconds = 1;
  std::int32_t failure_threshold = 3;

  friend bool operator==(const HttpProbe&, const HttpProbe&) = default;
};

// Kubernetes quantities as written ("250m", "0.5", "128Mi"); absent ones are not set.
struct ResourceList {
  std::optional<std::string> cpu;
  std::optional<std::string> memory;

  friend bool operator==(const ResourceList&, const ResourceList&) = default;
};

struct Resources {
  ResourceList requests;
  ResourceList limits;

  friend bool operator==(const Resources&, const Resources&) = default;
};

enum class AccessMode { read_write_once, read_only_many, read_write_many, read_write_once_pod };

// Kubernetes' spelling ("ReadWriteOnce", ...), and its reverse.
std::string_view access_mode_name(AccessMode mode);
std::optional<AccessMode> access_mode_from(std::string_view name);

// Data the component keeps across restarts: one PersistentVolumeClaim named
// "<component>-<name>", mounted read-write at `mount_path`.
struct PersistentVolume {
  std::string name;
  std::string size;                          // a quantity of bytes ("10Gi")
  std::optional<std::string> storage_class;  // absent: the cluster's default class
  AccessMode access_mode = AccessMode::read_write_once;
  std::string mount_path;  // absolute

  friend bool operator==(const PersistentVolume&, const PersistentVolume&) = default;
};

struct Component {
  std::string name;        // DNS label; also the Deployment's, Service's and container's name
  std::string namespace_;  // "namespace"
  std::string image;
  std::int32_t replicas = 1;
  std::vector<std::string> args;  // passed to the image's entry point
  std::vector<ContainerPort> ports;
  std::vector<EnvVar> env;
  std::optional<HttpProbe> liveness;
  std::optional<HttpProbe> readiness;
  Resources resources;
  std::string service_account;   // must exist in the namespace; its token is mounted only
                                 // when `api_access` is true
  bool api_access = false;       // the component talks to the Kubernetes API server
  std::int64_t user_id = 65532;  // numeric user and group the container runs as (non-root)
  std::vector<PersistentVolume> volumes;

  friend bool operator==(const Component&, const Component&) = default;
};

// Checks what the API server would refuse or what would make a broken pod: names (DNS labels,
// port names), ports and probes referring to known port names, unique names, absolute and
// distinct mount paths (not /tmp, which every pod gets as scratch space), quantities that
// parse, replicas not negative, a non-root user id. The message names the field and value.
std::expected<void, Error> validate(const Component& component);

// The recommended labels: app.kubernetes.io/name, /part-of, /managed-by.
Json labels_of(const Component& component);
// The subset of the labels that selects the component's pods (never changes once applied).
Json selector_of(const Component& component);

// The PersistentVolumeClaim's name for one of the component's volumes.
std::string claim_name(const Component& component, const PersistentVolume& volume);

// Rendering. Each function expects a component that passed validate().
//
// The Deployment runs one container with a restricted security context (non-root, read-only
// root filesystem, no privilege escalation, every capability dropped, RuntimeDefault seccomp),
// a writable emptyDir at /tmp, and each persistent volume's claim mounted at its path. With a
// ReadWriteOnce volume the strategy is Recreate, so an update never waits for a volume the old
// pod still holds.
Json render_deployment(const Component& component);
// The ClusterIP Service for the component's ports (by name, to the same-named container
// ports); std::nullopt when the component has no ports.
std::optional<Json> render_service(const Component& component);
// One claim per persistent volume, in the description's order.
std::vector<Json> render_claims(const Component& component);

// Everything the component needs, in the order to apply it: claims, Deployment, Service.
std::expected<std::vector<Json>, Error> render_component(const Component& component);

}  // namespace fleet_operator
