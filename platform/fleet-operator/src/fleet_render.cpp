// fleet-render: renders the platform description into plain manifests, one JSON file per
// object, or with --check says whether the files on disk are exactly what it would write; with
// --apply it brings a cluster in line with the description instead (with --check: says what it
// would change and writes nothing).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "fleet_operator/apply.hpp"
#include "fleet_operator/platform.hpp"
#include "http/blocking.hpp"
#include "kube/config.hpp"

namespace fs = std::filesystem;

namespace {

// Parses the options, reads the description and turns it into a Platform, which then goes one of
// two ways. With --apply, apply_platform loads a cluster configuration, runs the apply coroutine
// to its end and prints a summary. Otherwise render_files makes a map from file name to text, and
// main compares it with the *.json files of the output folder or writes it there. In both ways 0
// means success, 1 that --check found differences, and 2 a failure.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The manifests' names and texts as the description renders them.
std::map<std::string, std::string> render_files(const fleet_operator::Platform& platform) {
  std::map<std::string, std::string> files;
  auto objects = fleet_operator::render_platform(platform);
  // --check compares these texts byte for byte, so a change of indentation or of the final newline
  // makes each file written earlier count as different.
  for (std::size_t i = 0; i < objects.size(); ++i)
    files.emplace(fleet_operator::manifest_file_name(i, objects[i]), objects[i].dump(2) + "\n");
  return files;
}

// Applies the platform to the cluster the kubeconfig (or the pod's service account) names:
// 0 when it is in line (or, checking, would be), 1 when checking found changes, 2 on a failure.
int apply_platform(const fleet_operator::Platform& platform, const std::string& kubeconfig,
                   bool check) {
  kube::ConfigSources sources;
  // An empty string means the option was not given; the path then stays unset and load_config
  // picks the source.
  if (!kubeconfig.empty()) sources.kubeconfig_path = kubeconfig;
  auto config = kube::load_config(sources);
  if (!config) {
    std::cerr << "fleet-render: " << config.error().message << "\n";
    return 2;
  }
  // Copied now because config is moved into the client on the next line, while the summary at the
  // end still names the source.
  const std::string source = config->source;
  auto client = kube::Client::create(std::move(*config));
  if (!client) {
    std::cerr << "fleet-render: " << client.error().message << "\n";
    return 2;
  }
  // The check flag becomes the dry_run of ApplyMode. The client is a local that apply only refers
  // to, so the coroutine has to finish inside this call.
  auto applied = http::run_blocking(fleet_operator::apply(
      *client, fleet_operator::render_platform(platform), fleet_operator::ApplyMode{check}));
  if (!applied) {
    std::cerr << "fleet-render: " << applied.error().message << "\n";
    return 2;
  }
  // Counts objects by the name of their change, the unchanged ones included, so the counts add up
  // to the number of objects. The map keeps the names sorted, which gives the summary a steady
  // order.
  std::map<std::string, int> by_change;
  int requests = 0, writes = 0, changes = 0;
  for (const auto& a : *applied) {
    requests += a.requests;
    writes += a.writes;
    ++by_change[std::string(kube::plan_name(a.change))];
    if (a.change == kube::ApplyPlan::Kind::none) continue;
    ++changes;
    std::cout << (check ? "would " : "") << kube::plan_name(a.change) << " " << a.kind << " "
              << (a.namespace_.empty() ? "" : a.namespace_ + "/") << a.name
              << (a.resized ? " (a larger claim)" : "") << "\n";
  }
  std::cout << (check ? "checked " : "applied ") << applied->size() << " objects (" << source
            << "):";
  for (const auto& [change, count] : by_change) std::cout << " " << count << " " << change;
  std::cout << "; " << requests << " requests, " << writes << " writes\n";
  // Changes are a finding only when checking; after a real apply they are the work done, and the
  // result is 0.
  return check && changes > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Renders the platform description into Kubernetes manifests"};
  std::string description_path;
  std::string output_dir;
  std::string kubeconfig;
  bool check = false;
  bool apply = false;
  app.add_option("--description", description_path, "the platform description (JSON)")->required();
  auto* output = app.add_option("--output", output_dir, "folder of the manifests (*.json)");
  auto* apply_flag = app.add_flag(
      "--apply", apply,
      "apply to the cluster instead: create what is missing, replace what differs, never "
      "delete, never shrink a claim");
  app.add_option("--kubeconfig", kubeconfig,
                 "with --apply: kubeconfig file (else KUBECONFIG, else in-cluster)")
      ->needs(apply_flag);
  output->excludes(apply_flag);
  app.add_flag("--check", check,
               "write nothing; exit 1 when the folder (with --apply: the cluster) differs from "
               "the render");
  CLI11_PARSE(app, argc, argv);
  // The parser refuses --output together with --apply but accepts neither of them, so that case is
  // caught here.
  if (!apply && output_dir.empty()) {
    std::cerr << "fleet-render: --output or --apply is required\n";
    return 2;
  }

  auto text = read_file(description_path);
  if (!text) {
    std::cerr << "fleet-render: cannot read " << description_path << "\n";
    return 2;
  }
  auto platform = fleet_operator::read_platform(*text);
  if (!platform) {
    std::cerr << "fleet-render: " << description_path << ": " << platform.error().message << "\n";
    return 2;
  }
  // Returns before the output folder is looked at, so applying never touches files.
  if (apply) return apply_platform(*platform, kubeconfig, check);
  const auto files = render_files(*platform);

  // The *.json files directly in the folder, by name. Other files and subfolders are left out and
  // so are never reported or removed. A folder that does not exist leaves the map empty, and
  // --check then reports each manifest as missing.
  std::map<std::string, fs::path> on_disk;
  std::error_code ec;
  if (fs::is_directory(output_dir, ec))
    for (const auto& entry : fs::directory_iterator(output_dir))
      if (entry.is_regular_file() && entry.path().extension() == ".json")
        on_disk.emplace(entry.path().filename().string(), entry.path());

  if (check) {
    int differences = 0;
    for (const auto& [name, content] : files) {
      // A file that is there but cannot be read counts as differing, since read_file's empty
      // optional is unequal to any text.
      auto it = on_disk.find(name);
      if (it == on_disk.end()) {
        std::cerr << "missing: " << name << "\n";
        ++differences;
      } else if (read_file(it->second) != content) {
        std::cerr << "differs: " << name << "\n";
        ++differences;
      }
    }
    // The opposite direction: a leftover file is a difference too, because a normal run would
    // remove it.
    for (const auto& [name, path] : on_disk)
      if (!files.contains(name)) {
        std::cerr << "not rendered: " << name << "\n";
        ++differences;
      }
    if (differences) {
      std::cerr << "fleet-render: " << differences << " manifest(s) in " << output_dir
                << " differ from " << description_path << "; run fleet-render without --check\n";
      return 1;
    }
    std::cout << files.size() << " manifests match " << description_path << "\n";
    return 0;
  }

  // A folder that already exists is no error here, and missing parents are created as well.
  fs::create_directories(output_dir, ec);
  if (ec) {
    std::cerr << "fleet-render: cannot create " << output_dir << ": " << ec.message() << "\n";
    return 2;
  }
  // Removes each *.json file whose name was not rendered, whoever put it there, so the folder
  // should hold nothing but manifests.
  for (const auto& [name, path] : on_disk)
    if (!files.contains(name)) fs::remove(path, ec);  // an object no longer rendered
  // Each file is rewritten in full, changed or not. A failure ends the run with the earlier files
  // already written.
  for (const auto& [name, content] : files) {
    std::ofstream out(fs::path(output_dir) / name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
      std::cerr << "fleet-render: cannot write " << name << " in " << output_dir << "\n";
      return 2;
    }
  }
  std::cout << "wrote " << files.size() << " manifests to " << output_dir << "\n";
  return 0;
}
