#!/usr/bin/env python3
"""Checks the container build files under deploy/images/ as far as a machine without a
container engine can (deploy/images/tests runs the built images): every platform component
has one; each is one stage on the Debian 12 base and runs as the numeric non-root user its
Deployment runs as; and for every service binary given (NAME=PATH), each library it links
directly comes from a package the image installs (or from the base image).

    check_images.py DEPLOY_DIR [NAME=BINARY ...]
"""
import json
import os
import re
import subprocess
import sys

# Packages every debian:12-slim image has (Essential and required, which apt itself needs).
BASE = {"libc6", "libgcc-s1", "libstdc++6", "zlib1g"}


def runtime_packages(text):
    stages = re.split(r"^FROM ", text, flags=re.M)
    final = stages[-1]
    match = re.search(r"apt-get install[^\n]*--no-install-recommends \\\n\s*([^\n\\]+)", final)
    return set(match.group(1).split()) if match else set()


def package_of(path):
    real = os.path.realpath(path)
    for candidate in (path, real, real.replace("/usr/lib/", "/lib/", 1)):
        out = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":")[0].strip()
    return None


def linked_packages(binary):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        subprocess.run(["readelf", "-d", binary], capture_output=True,
                                       text=True, check=True).stdout)
    paths = dict(re.findall(r"^\s*(\S+) => (\S+)", subprocess.run(
        ["ldd", binary], capture_output=True, text=True, check=True).stdout, flags=re.M))
    packages = {}
    for lib in needed:
        packages[lib] = package_of(paths[lib]) if lib in paths else None
    return packages


def main():
    deploy = sys.argv[1]
    binaries = dict(arg.split("=", 1) for arg in sys.argv[2:])
    platform = json.load(open(os.path.join(deploy, "platform.json")))
    problems = []
    for component in platform["components"]:
        name = component["name"]
        path = os.path.join(deploy, "images", name, "Dockerfile")
        if not os.path.exists(path):
            problems.append(f"{name}: no {path}")
            continue
        text = open(path).read()
        # One stage on the Debian 12 base (scripts/images.sh passes the one it made); the
        # binary comes from the shared builder, deploy/images/builder.
        froms = re.findall(r"^FROM (\S+)", text, flags=re.M)
        if froms != ["${BASE}"] or not re.search(r"^ARG BASE=debian:12-slim$", text, flags=re.M):
            problems.append(f"{name}: not one stage 'FROM ${{BASE}}' with 'ARG BASE=debian:12-slim'")
        users = re.findall(r"^USER (\S+)", text, flags=re.M)
        uid = str(component.get("user_id", 65532))
        if users != [f"{uid}:{uid}"]:
            problems.append(f"{name}: USER is {users}, not the Deployment's {uid}:{uid}")
        if not re.search(rf'^ENTRYPOINT \["/usr/local/bin/{re.escape(name)}"\]', text, flags=re.M):
            problems.append(f"{name}: the entry point is not /usr/local/bin/{name}")
        if not component["image"].split(":")[0].endswith("/" + name):
            problems.append(f"{name}: image {component['image']} is not named after it")
        runtime = runtime_packages(text)
        if not runtime:
            problems.append(f"{name}: no runtime package list found")
        if name in binaries:
            for lib, package in linked_packages(binaries[name]).items():
                if package is None:
                    problems.append(f"{name}: {lib} comes from no Debian package")
                elif package.split(":")[0] not in runtime | BASE:
                    problems.append(f"{name}: links {lib} from {package}, which the image lacks")
            print(f"{name}: the libraries of {binaries[name]} are all installed")
    for problem in problems:
        print("FAIL", problem)
    print(f"{len(platform['components'])} image build files checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
