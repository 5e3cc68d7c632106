// Figures for the informer against the loopback API server: how fast watch events go through
// an informer into its cache, how fast a paged list fills it, and how much resident memory the
// cache takes for many custom objects (SojuBouncers): whole and metadata-only as JSON trees,
// whole as the wire text, metadata-only as kube::ObjectHead.
//
//   kube_informer_bench [--objects N] [--port P]
//
// Starts its own API server (apiserver.sh, in a temporary folder) and stops it at the end.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kube/client.hpp"
#include "kube/config.hpp"
#include "kube/informer.hpp"
#include "kube/object_head.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kube::Json;
using SteadyClock = std::chrono::steady_clock;

const kube::ResourceType kBouncers{"tarnwick.io", "v1alpha1", "sojubouncers", "SojuBouncer", true};
const std::string kNamespace = "bench";

// Waits for the program and returns its exit code, or -1 when it could not be started or was ended
// by a signal, so comparing with 0 catches every failure.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer into `args`, which is taken by value and stays unchanged until the child is
  // spawned; the list must end with a null pointer.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resident memory of this process in KiB, after handing freed heap back to the system.
long resident_kib() {
  // Without this, pages freed by an earlier measurement would still count as resident and the next
  // cache could fill them unseen, making its growth look too small.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB" the offset 6 skips the label, and strtol skips the blanks and stops
    // before the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The name must stay "bouncer-" plus the index, because the watch part of main() patches the
// objects by that name.
Json bouncer(int i) {
  std::string n = std::to_string(i);
  return {{"apiVersion", "tarnwick.io/v1alpha1"},
          {"kind", "SojuBouncer"},
          {"metadata",
           {{"name", "bouncer-" + n},
            {"namespace", kNamespace},
            {"labels", {{"tarnwick.io/owner", "user-" + n}}}}},
          {"spec",
           {{"hostname", "bouncer-" + n + ".irc.tarnwick.example"},
            {"owner", "user-" + n},
            {"title", "The bouncer of user " + n},
            {"listeners",
             {{{"address", "ircs://0.0.0.0:6697"}, {"tls", true}},
              {{"address", "wss://0.0.0.0:443"}, {"tls", true}, {"websocket", true}}}},
            {"tls",
             {{"issuer_ref", {{"name", "letsencrypt"}, {"kind", "ClusterIssuer"}}},
              {"dns_names", {"bouncer-" + n + ".irc.tarnwick.example"}}}},
            {"route", {{"host", "bouncer-" + n + ".irc.tarnwick.example"}}},
            {"resources",
             {{"requests", {{"memory", "64Mi"}, {"cpu", "50m"}}},
              {"limits", {{"memory", "256Mi"}, {"cpu", "500m"}}}}},
            {"auth", {{"oauth2_url", "https://id.tarnwick.example/oauth2/introspect"}}}}}};
}

template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Runs `count` calls of `one(i)` with `parallel` of them in flight.
void in_parallel(int count, int parallel, const std::function<asio::awaitable<bool>(int)>& one) {
  asio::io_context io;
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  for (int w = 0; w < parallel; ++w) {
    // The lambda is handed to co_spawn uncalled, so Asio keeps its captures alive as long as the
    // coroutine runs. The locals it refers to outlive it because io.run() returns only after the
    // last worker.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The workers share one counter, so each index is taken once. With count 3 and two
          // workers, they take 0 and 1, the first to finish takes 2, and then both draw numbers
          // past the end and stop.
          for (int i = next++; i < count; i = next++) {
            if (!co_await one(i)) ++failures;
          }
        },
        asio::detached);
  }
  io.run();
  if (failures > 0) std::fprintf(stderr, "%d requests failed\n", failures.load());
}

// An informer on a thread of its own that the bench can hold still.
template <class T = Json>
struct Background {
  Background(kube::Client client, kube::InformerOptions options, kube::Decoder<T> decode)
      : informer(std::move(client), kBouncers, std::move(options), {}, std::move(decode)) {
    // Only queues the informer; it starts once the thread below runs `io`. The handler fires
    // whether run() returns or throws, so the destructor's wait on `ended` finishes in both cases.
    asio::co_spawn(io, informer.run(), [this](std::exception_ptr) { ended.set_value(); });
    thread = std::thread([this] {
      // Keeps io.run() going when the informer has nothing pending or has ended, so work posted
      // from outside is still carried out until io.stop().
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
  // Takes objects as they are, so it suits a T that can be made from a Json, such as the default
  // one.
  Background(kube::Client client, kube::InformerOptions options)
      : Background(std::move(client), std::move(options),
                   [](Json&& object) -> std::expected<T, std::string> { return std::move(object); }) {}
  ~Background() {
    // Posted so that stop() runs on the informer's own thread. The order matters: run() must have
    // ended before io.stop(), or its coroutine would be left suspended, and the thread must be
    // joined before the members are destroyed.
    asio::post(io, [this] { informer.stop(); });
    ended.get_future().wait();
    io.stop();
    thread.join();
  }
  // Blocks the caller, so it must not be called on the thread that runs `io`, which has to do the
  // work awaited here.
  void wait_for_sync() { asio::co_spawn(io, informer.wait_for_sync(), asio::use_future).get(); }

  // Declared first and therefore destroyed last, after the informer that ran on it.
  asio::io_context io;
  kube::TypedInformer<T> informer;
  std::promise<void> ended;
  std::thread thread;
};

// Lists every object into an empty cache of `Background<T>` and prints what it took.
template <class T>
void measure_cache(const char* what, const kube::Client& client, bool metadata_only, int objects,
                   kube::Decoder<T> decode) {
  long before = resident_kib();
  kube::InformerOptions options;
  options.namespace_name = kNamespace;
  options.metadata_only = metadata_only;
  auto start = SteadyClock::now();
  Background<T> background(client, options, std::move(decode));
  background.wait_for_sync();
  // Taken before the memory is read, so that trimming the heap does not count as listing time.
  double took = seconds_since(start);
  // Read while `background` is alive, so the growth covers the informer and its thread as well as
  // the cache. A growth of 20480 KiB for 10000 objects prints as +20.0 MiB and 2097 bytes per
  // object.
  long after = resident_kib();
  std::printf(
      "%s: listed %zu objects into the cache in %.2f s (%.0f objects/s); "
      "resident memory +%.1f MiB (%.0f bytes per object)\n",
      what, background.informer.cache().size(), took, static_cast<double>(objects) / took,
      static_cast<double>(after - before) / 1024.0,
      static_cast<double>(after - before) * 1024.0 / objects);
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 10000;
  std::string port = "18730";
  // Flags come in pairs with their values: a last flag without a value is ignored, and an unknown
  // one is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--objects") objects = std::atoi(argv[i + 1]);
    if (flag == "--port") port = argv[i + 1];
  }
  const std::string script = KUBE_APISERVER_SCRIPT;
  // An array rather than a string literal, because mkdtemp writes the final name over the X
  // characters.
  char state_template[] = "/tmp/kube-bench-XXXXXX";
  if (mkdtemp(state_template) == nullptr) return 1;
  const std::string state = state_template;
  if (run_program({"bash", script, "start", state, port}) != 0) return 1;

  int status = 0;
  {
    // The enclosing block ends before the server is stopped, so the client and every informer are
    // gone by then.
    auto config = kube::load_kubeconfig_files({state + "/kubeconfig"});
    if (!config) {
      std::fprintf(stderr, "%s\n", config.error().message.c_str());
      return 1;
    }
    auto client = kube::Client::create(*config).value();
    // The namespace has to exist before objects can be created in it. The result is not looked at;
    // a failure would show up in the count of failed requests.
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}};
    (void)run_sync(client.create(kube::resources::namespaces(), "", ns));

    auto start = SteadyClock::now();
    in_parallel(objects, 16, [&](int i) -> asio::awaitable<bool> {
      auto created = co_await client.create(kBouncers, kNamespace, bouncer(i));
      co_return created.has_value();
    });
    std::printf("setup: created %d SojuBouncers in %.1f s\n", objects, seconds_since(start));

    // A paged list into an empty cache; then the cache's resident memory.
    auto as_json = [](Json&& object) -> std::expected<Json, std::string> {
      return std::move(object);
    };
    measure_cache<Json>("full informer, JSON trees", client, false, objects, as_json);
    measure_cache<std::string>("full informer, wire text", client, false, objects,
                               [](Json&& object) -> std::expected<std::string, std::string> {
                                 return object.dump();
                               });
    measure_cache<Json>("metadata-only informer, JSON trees", client, true, objects, as_json);
    measure_cache<kube::ObjectHead>("metadata-only informer, ObjectHead", client, true, objects,
                                    [](Json&& object) { return kube::decode_head(object); });

    // Watch events: the informer is held while `objects` updates are made, so that they wait
    // in the stream; then the time until the cache has taken every one of them.
    {
      kube::InformerOptions options;
      options.namespace_name = kNamespace;
      options.watch_timeout = 600s;
      Background<> background(client, options);
      background.wait_for_sync();
      std::promise<void> release;
      std::promise<void> held;
      // The handler occupies the only thread that runs `io`, so the informer can take no events
      // until `release` is set.
      asio::post(background.io, [&held, released = release.get_future()] {
        held.set_value();
        released.wait();
      });
      // Waits until the thread is really held; otherwise the first updates could pass through
      // before the clock starts.
      held.get_future().wait();
      std::string last_version;
      in_parallel(objects, 16, [&](int i) -> asio::awaitable<bool> {
        Json patch = {{"spec", {{"title", "renamed " + std::to_string(i)}}}};
        auto patched = co_await client.patch(kBouncers, kNamespace, "bouncer-" + std::to_string(i),
                                             kube::PatchType::merge, patch);
        co_return patched.has_value();
      });
      // Only the list's resource version matters, so one item is enough. Asked for after the last
      // patch, it marks the point the informer has to reach.
      kube::ListOptions one_item;
      one_item.limit = 1;
      auto listed = run_sync(client.list(kBouncers, kNamespace, one_item));
      last_version = listed ? listed->resource_version : "";
      // Started just before the release, so the time covers the whole backlog and none of the
      // patching.
      start = SteadyClock::now();
      release.set_value();
      auto deadline = SteadyClock::now() + 120s;
      std::atomic<bool> done{false};
      while (!done && SteadyClock::now() < deadline) {
        std::promise<bool> check;
        // The informer is asked on its own thread, so the read cannot run alongside its work.
        // `check` may be captured by reference because get() waits for the handler before the
        // promise goes out of scope.
        asio::post(background.io, [&] {
          check.set_value(background.informer.last_resource_version() == last_version);
        });
        done = check.get_future().get();
        if (!done) std::this_thread::sleep_for(1ms);
      }
      double took = seconds_since(start);
      std::printf(
          "watch: %d MODIFIED events through the informer into the cache in %.2f s "
          "(%.0f events/s)%s\n",
          objects, took, objects / took, done ? "" : " [did not finish]");
      // Recorded instead of returned at once, so that the server is still stopped and its folder
      // removed.
      if (!done) status = 1;
    }
  }
  run_program({"bash", script, "stop", state});
  std::filesystem::remove_all(state);
  return status;
}
