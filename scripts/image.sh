#!/usr/bin/env bash
# Builds the container image localhost/loadtarget:VERSION and :latest from the Containerfile with
# rootful podman, and fails if it is larger than 40 MB. Works without a registry: when the Debian
# base image cannot be pulled, a base is made once with debootstrap from the machine's own apt
# mirror and kept as localhost/loadtarget-base:bookworm for later runs.
#
# The build stage is kept as localhost/loadtarget-build:VERSION, the layer cache of the next build;
# the images a rebuild supersedes (the previous service image and build stage, once untagged) are
# removed, so that no unnamed image of this script's stays behind. Other images are left alone.
#
# Environment: IMAGE_MAX_BYTES (size bound, default 40000000), BASE_PULL_TIMEOUT (seconds the
# pull of the registry base may take, default 60), IMAGE_NAME (default localhost/loadtarget; the
# build stage is IMAGE_NAME-build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/deps.sh container

# Rootful podman: its storage, networks and runc need root. Without root, run again under sudo
# the way deps.sh installs packages.
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo env IMAGE_MAX_BYTES="${IMAGE_MAX_BYTES:-}" BASE_PULL_TIMEOUT="${BASE_PULL_TIMEOUT:-}" \
      IMAGE_NAME="${IMAGE_NAME:-}" \
      bash "${BASH_SOURCE[0]}" "$@"
  fi
  echo "image.sh: podman runs as root here, and sudo is not available; as root, run: make image" >&2
  exit 1
fi

export CONTAINERS_CONF="${root}/deploy/podman/containers.conf"

version="$(sed -n 's/^project(loadtarget VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || { echo "image.sh: no project version in CMakeLists.txt" >&2; exit 1; }
image="${IMAGE_NAME:-localhost/loadtarget}"
build_image="${image}-build"
registry_base=docker.io/library/debian:bookworm
local_base=localhost/loadtarget-base:bookworm
max_bytes="${IMAGE_MAX_BYTES:-40000000}"
pull_timeout="${BASE_PULL_TIMEOUT:-60}"

# The first URI of the machine's apt sources that serves the given suite, from sources.list and
# the deb822 .sources files (what apt itself reads; files apt ignores are ignored here too).
apt_uri_for_suite() {
  local suite="$1" f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f "$f" ]] || continue
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
        awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f "$f" ]] || continue
      # Stanzas are separated by blank lines; a stanza with "Enabled: no" is skipped.
      awk -v suite="$suite" '
        function flush() {
          if (deb && enabled && index(" " suites " ", " " suite " ")) { split(uris, u, " "); print u[1] }
          deb = 0; enabled = 1; uris = ""; suites = ""
        }
        BEGIN { enabled = 1 }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        tolower($1) == "uris:" { $1 = ""; uris = $0 }
        tolower($1) == "suites:" { $1 = ""; suites = $0 }
        tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
        END { flush() }' "$f"
    done
  } | head -n 1
}

make_local_base() {
  local mirror dir
  mirror="$(apt_uri_for_suite bookworm)"
  if [[ -z "$mirror" ]]; then
    echo "image.sh: no apt source for bookworm in /etc/apt; cannot debootstrap a base" >&2
    exit 1
  fi
  dir="$(mktemp -d /var/tmp/loadtarget-base.XXXXXX)"
  # shellcheck disable=SC2064 # the directory is fixed now
  trap "rm -rf '${dir}'" EXIT
  echo "image.sh: making ${local_base} with debootstrap from ${mirror}"
  debootstrap --variant=minbase bookworm "$dir" "$mirror"
  # The base is shared as an image: nothing of this machine goes into it, neither its mirror nor
  # its resolver and host name (podman supplies those to each container).
  : >"${dir}/etc/apt/sources.list"
  rm -rf "${dir}"/var/lib/apt/lists/* "${dir}"/var/cache/apt/*.bin "${dir}"/var/cache/apt/archives/*.deb \
    "${dir}/debootstrap" "${dir}/var/log/bootstrap.log"
  : >"${dir}/etc/resolv.conf"
  : >"${dir}/etc/hostname"
  tar --numeric-owner -C "$dir" -cf - . | podman import --change 'CMD ["/bin/bash"]' - "$local_base"
  rm -rf "$dir"
  trap - EXIT
}

build_args=()
if podman image exists "$registry_base"; then
  base="$registry_base"
elif timeout "$pull_timeout" podman pull --quiet "$registry_base" >/dev/null 2>&1; then
  base="$registry_base"
else
  echo "image.sh: ${registry_base} cannot be pulled; using the local base ${local_base}"
  if ! podman image exists "$local_base"; then
    make_local_base
  fi
  base="$local_base"
  # The debootstrapped base has no apt sources: the build stage gets the machine's mirrors as
  # arguments and writes them into its own sources, never into the image that is shipped.
  build_args+=(--build-arg "APT_MIRROR=$(apt_uri_for_suite bookworm)")
  security="$(apt_uri_for_suite bookworm-security)"
  if [[ -n "$security" ]]; then
    build_args+=(--build-arg "APT_SECURITY_MIRROR=${security}")
  fi
fi

# The images that the tags point at now: once the build has moved the tags on, those left without
# a tag are this script's leftovers.
image_id() { podman image inspect --format '{{.Id}}' "$1" 2>/dev/null || true; }
previous=("$(image_id "${image}:${version}")" "$(image_id "${image}:latest")" \
  "$(image_id "${build_image}:${version}")")

echo "image.sh: building ${image}:${version} on ${base}"
build=(podman build --file Containerfile --build-arg "BASE=${base}" "${build_args[@]}")
# The build stage first, under a name of its own: it is the cache of the next build. The second
# command takes every layer of the stage from that cache and only adds the runtime image.
"${build[@]}" --target build --tag "${build_image}:${version}" .
"${build[@]}" --tag "${image}:${version}" --tag "${image}:latest" .

for id in "${previous[@]}"; do
  [[ -n "$id" ]] || continue
  tags="$(podman image inspect --format '{{len .RepoTags}}' "$id" 2>/dev/null || echo gone)"
  if [[ "$tags" == 0 ]]; then
    # With it go its layers that no other image uses. A container still running it keeps it.
    if podman rmi "$id" >/dev/null 2>&1; then
      echo "image.sh: removed the superseded image ${id:0:12}"
    else
      echo "image.sh: kept the superseded image ${id:0:12}: a container uses it"
    fi
  fi
done

size="$(podman image inspect --format '{{.Size}}' "${image}:${version}")"
echo "image.sh: ${image}:${version} is ${size} bytes ($((size / 1000000)) MB; bound ${max_bytes} bytes)"
# What this script keeps: the service image (its own layers, from scratch) and the build stage,
# whose size includes the base it is built on.
build_size="$(podman image inspect --format '{{.Size}}' "${build_image}:${version}")"
base_size="$(podman image inspect --format '{{.Size}}' "$base")"
echo "image.sh: stored $(((size + build_size) / 1000000)) MB: ${image}:${version} $((size / 1000000)) MB," \
  "the build stage ${build_image}:${version} $((build_size / 1000000)) MB (of which the base ${base}" \
  "$((base_size / 1000000)) MB)"
if ((size > max_bytes)); then
  echo "image.sh: the image is larger than ${max_bytes} bytes" >&2
  exit 1
fi
