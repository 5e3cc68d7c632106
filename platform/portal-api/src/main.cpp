// portal-api: reads its settings, finds the Kubernetes API server and the sign-in provider,
// mounts the sign-in routes and its own, then serves until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "bouncer_store.hpp"
#include "kube/client.hpp"
#include "kube/config.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "web/http_server.hpp"
#include "web/log.hpp"
#include "web/sealed_cookie.hpp"
#include "web/sign_in.hpp"

namespace asio = boost::asio;
using namespace portal;

namespace {

int fail(std::string_view event, const std::string& message) {
  web::log::error(event, {{"error", message}});
  return 1;
}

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
  if (!settings) return fail("bad_settings", settings.error().message);
  if (auto ok = web::check_issuer_url(settings->oidc.issuer_url); !ok)
    return fail("bad_settings", ok.error().message);

  // The Kubernetes client. Nothing is asked of the API server here: the portal starts and
  // serves its page while the cluster is away, and answers 503 where it needs it.
  auto config = kube_config(settings->kubeconfig);
  if (!config) return fail("kubeconfig_failed", config.error().message);
  kube::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(settings->kube_timeout_seconds);
  client_options.user_agent = "portal-api/1";
  auto client = kube::Client::create(*config, client_options);
  if (!client) return fail("kubeconfig_failed", client.error().message);
  web::log::info("cluster_configured",
                 {{"source", config->source}, {"namespace", settings->namespace_name}});

  auto page = Page::load(settings->template_dir);
  if (!page) return fail("templates_failed", page.error().message);

  auto oidc_client = web::OidcClient::discover(settings->oidc);
  if (!oidc_client) return fail("discovery_failed", oidc_client.error().message);
  web::log::info("provider_discovered", {{"issuer", settings->oidc.issuer_url}});

  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> workers;
  // Sign-in callbacks wait on the provider on threads of their own, apart from the workers
  // that wait on the API server.
  std::optional<asio::thread_pool> provider_threads;
  try {
    io.emplace(static_cast<int>(settings->web.io_threads));
    workers.emplace(settings->workers);
    provider_threads.emplace(4);
  } catch (const std::exception&) {
    std::fputs("Failed building the runtime\n", stderr);
    return 1;
  }

  auto state = std::make_shared<AppState>();
  // Over HTTPS (the redirect URL says so) cookies are Secure.
  bool secure = settings->oidc.redirect_url.starts_with("https://");
  state->sessions = std::make_shared<web::SessionStore>(
      web::SessionCookie::for_service("portal", secure), settings->web.max_sessions);
  state->page = std::make_shared<const Page>(std::move(*page));
  state->kube = std::make_shared<KubeRuntime>();
  state->store = std::make_shared<const BouncerStore>(*client, settings->namespace_name);
  state->create_locks = std::make_shared<UserLocks>();
  state->new_bouncers = {settings->namespace_name, settings->bouncer_domain, settings->oauth2_url,
                         settings->oauth2_secret_ref};
  state->plans = {settings->max_bouncers, settings->max_bouncers_pro, settings->pro_plan};
  // A create waits for one count, one create and one recount of the same user's earlier one.
  state->create_patience = std::chrono::seconds(settings->kube_timeout_seconds) * 4;

  auto sign_in = std::make_shared<web::SignInOptions>();
  sign_in->oidc = *oidc_client;
  sign_in->sessions = state->sessions;
  // PORTAL_SIGN_IN_KEY was checked with the settings.
  sign_in->sealer = std::make_shared<const web::CookieSealer>(
      settings->web.sign_in_key ? *web::CookieSealer::from_hex(*settings->web.sign_in_key)
                                : web::CookieSealer::with_random_key());
  sign_in->session_ttl = settings->web.session_ttl;
  sign_in->sign_in_ttl = settings->web.sign_in_ttl;
  auto router = std::make_shared<web::Router>();
  add_portal_routes(*router, state);
  web::add_sign_in_routes(*router, sign_in);

  // Bodies are a name and a cloak, for everyone.
  web::ServerLimits limits;
  limits.max_body_bytes = 16 * 1024;
  limits.max_anonymous_body_bytes = 16 * 1024;
  limits.max_connections = settings->web.max_connections;
  auto server = web::HttpServer::bind(*io, *workers, *provider_threads, router,
                                      settings->web.listen_address, settings->web.port, limits);
  if (!server) return fail("listen_failed", server.error());
  (*server)->start();

  // SIGTERM: stop accepting, answer what is in flight, then exit 0.
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  web::stop_on_signals(signals, *io, **server, settings->web.stop_grace);

  web::log::info("listening", {{"address", settings->web.listen_address},
                               {"port", std::to_string((*server)->port())}});
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < settings->web.io_threads; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  // Requests still waiting on the cluster end by their deadline; then the client's thread.
  workers->join();
  provider_threads->join();
  state->kube->stop();
  return 0;
}
