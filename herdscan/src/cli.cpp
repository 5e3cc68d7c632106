// Command-line parsing with CLI11: long options only, value names and help texts as shown.
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include "cc_warc.hpp"

namespace herdscan {

// Binds six long options to an Args and two local strings, lets CLI11 parse the command line, and
// returns the Args or, when parsing ends early, an exit status. --latest and --reference go
// through the strings and reach their optional fields only after a successful parse, so an absent
// option stays empty.
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv) {
  CLI::App app{"Search Common Crawl and Wayback Machine for /cow.txt and compare against a "
               "reference cow",
               "herdscan"};
  Args args;
  std::string latest;
  std::string reference;

  app.add_option("--latest", latest,
                 "Only search the N most recent crawl indices (Common Crawl only)")
      ->type_name("LATEST")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty result means accepted to CLI11; "+5" passes, while "-1" and "1.5" are
            // refused with this message.
            return parse_decimal_u64(value) ? "" : "Value " + value + " is not an unsigned integer";
          },
          "", "UNSIGNED"));
  app.add_flag("--list-only", args.list_only, "Just list discovered URLs, don't fetch/compare");
  app.add_option("--reference", reference, "Path to local reference cow.txt file")
      ->type_name("REFERENCE");
  app.add_flag("--fetch-live", args.fetch_live,
               "Also try fetching URLs live (in addition to archived content)");
  app.add_option("--threshold", args.threshold,
                 "Similarity threshold to flag as potential match (0.0-1.0)")
      ->type_name("THRESHOLD")
      ->capture_default_str();
  app.add_option("--sources", args.sources,
                 "Data sources to search: \"cc\", \"wayback\", or \"all\"")
      ->type_name("SOURCES")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help; exit prints the matching text and returns the status, 0 for
    // help.
    return ParseExit{app.exit(e)};
  }
  // The validator has already accepted this text, so the second parse yields a value.
  if (app.count("--latest") > 0) args.latest = parse_decimal_u64(latest);
  if (app.count("--reference") > 0) args.reference = reference;
  return args;
}

}  // namespace herdscan
