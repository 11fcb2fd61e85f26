# The service image: the release binary with exactly the shared libraries it links, on an empty
# root file system, run as an unprivileged user. `make image` builds it with podman (offline too,
# on a local base); `docker build -f Containerfile -t loadtarget .` builds it where Docker Hub can
# be reached.

# A machine without a registry passes a Debian 12 base of its own (scripts/image.sh).
ARG BASE=docker.io/library/debian:bookworm

FROM ${BASE} AS build

# A base made by debootstrap comes without apt sources; the mirrors given here serve this stage
# only and never reach the runtime image.
ARG APT_MIRROR=
ARG APT_SECURITY_MIRROR=
RUN if [ -n "$APT_MIRROR" ]; then \
      printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$APT_MIRROR" "$APT_MIRROR" \
        >/etc/apt/sources.list.d/build-mirror.list; \
    fi; \
    if [ -n "$APT_SECURITY_MIRROR" ]; then \
      printf 'deb %s bookworm-security main\n' "$APT_SECURITY_MIRROR" \
        >>/etc/apt/sources.list.d/build-mirror.list; \
    fi

WORKDIR /src
# The package list alone first, so that the installed toolchain stays a cached layer while the
# sources change. Only the lines at the top of the list: the compiler, CMake, Ninja and the
# libraries the service links (no test tools, servers or Node.js).
COPY scripts/deps.sh scripts/packages.txt scripts/
# dpkg without an fsync per file (as Debian's own container images do; a build that fails half-way
# throws this stage away anyway) and without documentation, manual pages and translations, which
# no compiler reads: a smaller layer, unpacked and stored faster.
RUN echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/build-unsafe-io && \
    printf 'path-exclude=/usr/share/%s/*\n' doc man info locale >/etc/dpkg/dpkg.cfg.d/build-no-docs && \
    bash scripts/deps.sh && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/apt/archives/*.deb

# The context holds only what the build reads (.dockerignore): the service binary, without its
# tests. The release preset's compiler and flags, as a unity build: the sources that all include
# Asio and Beast are compiled a dozen at a time, so those headers are parsed a few times instead of
# once per file (on 2 cores about 30 s instead of 55 s).
COPY . .
RUN cmake --preset release -D API_BUILD_TESTS=OFF -D CMAKE_UNITY_BUILD=ON \
      -D CMAKE_UNITY_BUILD_BATCH_SIZE=12 && \
    cmake --build --preset release --target api

# The runtime root: the binary (not stripped: the stack traces of failed requests read its debug
# information), what ldd says it loads, the dynamic loader, and the user it runs as.
RUN set -eu; \
    if ldd build/release/api | grep -q 'not found'; then ldd build/release/api; exit 1; fi; \
    mkdir -p /rootfs/usr/local/bin /rootfs/etc; \
    cp build/release/api /rootfs/usr/local/bin/api; \
    for lib in $(ldd build/release/api | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do \
      cp --dereference --parents "$lib" /rootfs; \
    done; \
    echo 'nonroot:x:65532:65532:nonroot:/nonexistent:/usr/sbin/nologin' >/rootfs/etc/passwd; \
    echo 'nonroot:x:65532:' >/rootfs/etc/group

FROM scratch
COPY --from=build /rootfs/ /
# Numeric, so that a cluster can tell that the user is not root without reading /etc/passwd.
USER 65532:65532
EXPOSE 8080 9100
# The service is PID 1 and handles SIGTERM and SIGINT itself: no shell and no init in between.
ENTRYPOINT ["/usr/local/bin/api"]
CMD ["--metrics-addr", ":9100"]
