# The service image: the release binary with exactly the shared libraries it links, on an empty
# root file system, run as an unprivileged user. `make image` builds it with podman (offline too,
# on a local base); `docker build -t loadtarget .` builds it where Docker Hub can be reached.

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
# sources change.
COPY scripts/deps.sh scripts/packages.txt scripts/
RUN bash scripts/deps.sh

COPY . .
RUN cmake --preset release && cmake --build --preset release --target api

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
