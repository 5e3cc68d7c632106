// portal-api: reads its settings and the Kubernetes client's configuration, starts the service
// shell (runtime, sign-in, sessions), adds its routes, then serves until SIGTERM or SIGINT,
// which it answers with a graceful stop.
#include <optional>
#include <vector>

#include "bouncer_store.hpp"
#include "kube/client.hpp"
#include "kube/config.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "web/log.hpp"
#include "web/service.hpp"

using namespace portal;

namespace {

std::expected<kube::Config, kube::ConfigError> kube_config(const KubeconfigSource& source) {
  switch (source.kind) {
    case KubeconfigSource::Kind::portal_kubeconfig: {
      kube::ConfigSources sources;
      sources.kubeconfig_path = source.paths;
      return kube::load_config(sources);
    }
    case KubeconfigSource::Kind::kubeconfig_list: {
      std::vector<std::filesystem::path> paths;
      std::string_view rest = source.paths;
      while (!rest.empty()) {
        auto colon = rest.find(':');
        auto part = rest.substr(0, colon);
        if (!part.empty()) paths.emplace_back(part);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      }
      return kube::load_kubeconfig_files(paths);
    }
    case KubeconfigSource::Kind::in_cluster:
      break;
  }
  return kube::in_cluster_config(
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      "/var/run/secrets/kubernetes.io/serviceaccount");
}

}  // namespace

int main() {
  web::log::init("portal-api");
  auto settings = portal_settings_from(web::process_environment(), PORTAL_DEFAULT_TEMPLATE_DIR);
  if (!settings) return web::exit_status_for("bad_settings", settings.error().message);

  // The Kubernetes client. Nothing is asked of the API server here: the portal starts and
  // serves its page while the cluster is away, and answers 503 where it needs it.
  auto config = kube_config(settings->kubeconfig);
  if (!config) return web::exit_status_for("kubeconfig_failed", config.error().message);
  kube::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(settings->kube_timeout_seconds);
  client_options.user_agent = "portal-api/1";
  auto client = kube::Client::create(*config, client_options);
  if (!client) return web::exit_status_for("kubeconfig_failed", client.error().message);
  web::log::info("cluster_configured",
                 {{"source", config->source}, {"namespace", settings->namespace_name}});

  auto page = Page::load(settings->template_dir);
  if (!page) return web::exit_status_for("templates_failed", page.error().message);

  // The shell: the workers wait on the API server.
  auto service = web::Service::start({"portal", settings->web, settings->oidc, settings->workers,
                                      web::ServiceConfig{}.provider_threads});
  if (!service) return web::exit_status_for(service.error());
  web::Service& shell = **service;

  auto state = std::make_shared<AppState>();
  state->sessions = shell.sessions();
  state->page = std::make_shared<const Page>(std::move(*page));
  state->kube = std::make_shared<http::ClientThread>();
  state->store = std::make_shared<const BouncerStore>(*client, settings->namespace_name);
  state->create_locks = std::make_shared<UserLocks>();
  state->new_bouncers = {settings->namespace_name, settings->bouncer_domain, settings->oauth2_url,
                         settings->oauth2_secret_ref};
  state->plans = {settings->max_bouncers, settings->max_bouncers_pro, settings->pro_plan};
  state->links = settings->links;
  // A create waits for one count, one create and one recount of the same user's earlier one.
  state->create_patience = std::chrono::seconds(settings->kube_timeout_seconds) * 4;
  add_portal_routes(shell.router(), state);

  // Bodies are a name and a cloak, for everyone.
  web::ServerLimits limits;
  limits.max_body_bytes = 16 * 1024;
  limits.max_anonymous_body_bytes = 16 * 1024;
  auto served = shell.serve(limits);
  // Requests still waiting on the cluster ended by their deadline; then the client's thread.
  state->kube->stop();
  if (!served) return web::exit_status_for(served.error());
  return 0;
}
