"""The Kubernetes manifests run by `podman kube play`, as kubectl kustomize renders the podman
overlay deploy/podman/kube (one replica, ports published on 127.0.0.1): the pod starts, the
service and the operator listener answer through the published ports, the --limit of the
manifest is the limit in effect, and `podman pod stop` then `podman kube down` stop it cleanly
within the grace period.

The overlay is rendered once more with its published ports moved to 28180 and 29200 and its names
given a suffix of this process, so that nothing else on the machine is touched.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import DATA_BODY, SHUTDOWN_STARTED

import test_image
from test_image import podman

ROOT = test_image.ROOT
OVERLAY = os.path.join(ROOT, "deploy", "podman", "kube")
SERVICE_PORT, OPERATOR_PORT = 28180, 29200
SUFFIX = f"-e2e-{os.getpid()}"
POD = f"loadtarget{SUFFIX}-pod-0"  # podman names the Deployment's pod after it
START_TIMEOUT = 60.0
# The README's promise: the service drains for up to 5 s, within the pod's grace period of 20 s.
GRACE_PERIOD = 20.0
DEFAULT_LIMIT = 10  # what the service starts with when --limit is not given


def rendered_overlay(directory):
    """The overlay with this test's ports and names, rendered into directory; its YAML text."""
    overlay = os.path.join(directory, "overlay")
    os.mkdir(overlay)
    with open(os.path.join(overlay, "kustomization.yaml"), "w") as f:
        f.write(f"""resources: [{os.path.relpath(OVERLAY, overlay)}]
nameSuffix: "{SUFFIX}"
patches:
  - target: {{kind: Deployment}}
    patch: |-
      - {{op: replace, path: /spec/template/spec/containers/0/ports/0/hostPort, value: {SERVICE_PORT}}}
      - {{op: replace, path: /spec/template/spec/containers/0/ports/1/hostPort, value: {OPERATOR_PORT}}}
""")
    kustomize = subprocess.run(["kubectl", "kustomize", overlay], capture_output=True, text=True,
                               timeout=120)
    if kustomize.returncode != 0:
        raise AssertionError(f"kubectl kustomize {overlay}: {kustomize.stderr}")
    return kustomize.stdout


def get(port, path):
    with harness.Connection(port=port, timeout=10.0) as conn:
        conn.request("GET", path, host=f"127.0.0.1:{port}")
        return conn.read_response()


def setUpModule():
    if shutil.which("kubectl") is None:
        message = "kubectl is missing: it renders the kustomizations (see README)"
        if os.environ.get("CI") == "true":
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    test_image.setUpModule()  # skips without podman; builds the image (cached after e2e_image)


class KubePlayTest(unittest.TestCase):
    def setUp(self):
        for port in (SERVICE_PORT, OPERATOR_PORT):
            if harness.port_accepts(port=port):
                raise RuntimeError(f"port {port} is already taken by another process")
        self.dir = tempfile.TemporaryDirectory(prefix="loadtarget-kube-")
        self.addCleanup(self.dir.cleanup)
        self.yaml = rendered_overlay(self.dir.name)
        self.manifest = os.path.join(self.dir.name, "pod.yaml")
        with open(self.manifest, "w") as f:
            f.write(self.yaml)

    def test_plays_serves_and_goes_down_cleanly(self):
        m = re.search(r"^\s*- --limit\n\s*- \"?(\d+)\"?$", self.yaml, re.M)
        self.assertIsNotNone(m, f"the rendered Deployment passes no --limit\n{self.yaml}")
        limit = int(m.group(1))
        # Otherwise the check below could not tell the manifest's limit from the default.
        self.assertNotEqual(limit, DEFAULT_LIMIT)

        self.addCleanup(podman, "kube", "down", self.manifest, check=False, timeout=120)
        play = podman("kube", "play", self.manifest, check=False, timeout=300)
        self.assertEqual(play.returncode, 0, (play.stdout + play.stderr).decode(errors="replace"))
        container = inspect_one_container()

        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                ready = get(OPERATOR_PORT, "/readyz")
                break
            except (OSError, EOFError):
                if time.monotonic() > deadline:
                    self.fail(f"/readyz not reachable within {START_TIMEOUT} s\n{logs(container)}")
                time.sleep(0.2)
        self.assertEqual((ready.status, ready.body.strip()), (200, b"ok"))
        data = get(SERVICE_PORT, "/data")
        self.assertEqual((data.status, data.body), (200, DATA_BODY))
        metrics = get(OPERATOR_PORT, "/metrics").body.decode()
        self.assertRegex(metrics, rf"(?m)^loadtarget_limiter_limit {limit}(\.0+)?$")

        # Published on loopback only, both ports (the pod's infra container holds them).
        bindings = json.loads(podman("pod", "inspect", "--format", "{{json .InfraConfig.PortBindings}}",
                                     POD).stdout)
        self.assertEqual(bindings, {
            "8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(SERVICE_PORT)}],
            "9100/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(OPERATOR_PORT)}]})

        # podman 4.3's kube down kills the containers at once (SIGKILL, exit 137; podman 5.1 sends
        # the stop signal first), so the pod is stopped first, as the README says: SIGTERM, the
        # service's drain, exit 0, all within the pod's grace period.
        started = time.monotonic()
        stop = podman("pod", "stop", "--time", str(int(GRACE_PERIOD)), POD, check=False,
                      timeout=120)
        took = time.monotonic() - started
        self.assertEqual(stop.returncode, 0, (stop.stdout + stop.stderr).decode(errors="replace"))
        self.assertLess(took, GRACE_PERIOD, "the pod took longer than its grace period to stop")
        self.assertEqual(podman("container", "inspect", "--format", "{{.State.ExitCode}}",
                                container).stdout.decode().strip(), "0", logs(container))
        self.assertIn(SHUTDOWN_STARTED, logs(container))
        down = podman("kube", "down", self.manifest, check=False, timeout=120)
        self.assertEqual(down.returncode, 0, (down.stdout + down.stderr).decode(errors="replace"))
        self.assertEqual(podman("pod", "exists", POD, check=False).returncode, 1)


def inspect_one_container():
    """The pod's one container of the image (not its infra container)."""
    names = podman("pod", "inspect", "--format", "{{range .Containers}}{{.Name}} {{end}}",
                   POD).stdout.decode().split()
    service = [n for n in names if not n.endswith("-infra")]
    if len(service) != 1:
        raise AssertionError(f"pod {POD}: containers {names}")
    return service[0]


def logs(container):
    proc = podman("logs", container, check=False)
    return (proc.stdout + proc.stderr).decode(errors="replace")[-4000:]


if __name__ == "__main__":
    harness.main()
