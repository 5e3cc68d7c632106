// herdscan: finds every archived cow.txt and compares it with the reference cow.
#include <iostream>
#include <thread>
#include <variant>

#include "cli.hpp"
#include "http_client.hpp"
#include "report.hpp"
#include "run.hpp"
#include "settings.hpp"

// The exit status is the parser's own when parsing ends the program, 1 when the client cannot be
// built or the run fails, and 0 otherwise, even when no cow matches.
int main(int argc, char** argv) {
  using namespace herdscan;
  auto parsed = parse_args(argc, argv);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) return exit->status;
  const Args& args = std::get<Args>(parsed);
  const Settings& settings = build_settings();

  auto client = build_client(settings.contact_address);
  if (!client) {
    std::cerr << "failed to build HTTP client: " << client.error().description << "\n";
    return 1;
  }
  // The run waits only through this function, so a caller can supply one that does not sleep.
  const Pause pause = [](std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
  };
  if (auto result = run(args, settings, *client, std::cout, pause); !result) {
    // Pushes out the report so far, so that the error text follows it on a shared terminal.
    std::cout.flush();
    // The description may quote an archive's answer.
    std::cerr << result.error().message << ": " << report::shown(result.error().description)
              << "\n";
    return 1;
  }
  return 0;
}
