"""The Kubernetes manifests run by `podman kube play`, as the README's commands render the podman
overlay deploy/podman/kube (one replica, ports published on 127.0.0.1) and play, stop and take
down its pod: the pod starts, the service and the operator listener answer through the published
ports, the --limit of the manifest is the limit in effect, and `podman pod stop` then `podman kube
down` stop it cleanly within the grace period.

The commands run as written, from a directory that looks like the top of the repository, after the
README's export of CONTAINERS_CONF. The pod is published on other host ports than 8080 and 9100
the way the README tells a user to: through the kustomization of one's own that it gives, with
this test's ports in it and its path to the overlay.
"""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

import harness
from harness import DATA_BODY, SHUTDOWN_STARTED

import test_image
from test_image import podman, readme_section, code_blocks, commands, readme_block_with

SECTION = "#### One replica under podman kube play"
OVERLAY = os.path.join("deploy", "podman", "kube")
SERVICE_PORT, OPERATOR_PORT = 28180, 29200
OWN_DIR = "loadtarget-ports"  # the test's DIR, the directory of the kustomization of one's own
START_TIMEOUT = 60.0
# The README's promise: the service drains for up to 5 s, within the pod's grace period of 20 s.
GRACE_PERIOD = 20.0
DEFAULT_LIMIT = 10  # what the service starts with when --limit is not given


def own_kustomization(section):
    """The README's kustomization of one's own, with this test's host ports and the path from
    OWN_DIR to the overlay, the parts the README leaves to the user."""
    text = readme_block_with(section, "path/to/deploy/podman/kube", "yaml")
    text = text.replace("path/to/deploy/podman/kube", os.path.join("..", OVERLAY))
    ports = {8080: SERVICE_PORT, 9100: OPERATOR_PORT}
    moved = []

    def move(m):
        moved.append(int(m["container"]))
        return f"{m['head']}hostPort: {ports[int(m['container'])]}"

    text = re.sub(r"(?P<head>containerPort: (?P<container>\d+),[^}]*?)hostPort: \d+", move, text)
    if sorted(moved) != sorted(ports):
        raise AssertionError(f"the README's kustomization sets the host ports of {moved}\n{text}")
    return text


def rendering(yaml):
    """The rendered Deployment's (hostIP, hostPort) pairs, in order."""
    return re.findall(r"hostIP: (\S+)\n\s*hostPort: (\d+)", yaml)


def run_ok(line, cwd, timeout=test_image.README_COMMAND_TIMEOUT):
    code, out, err = test_image.run_as_written(line, test_image.podman_exports(), cwd, timeout)
    if code != 0:
        raise AssertionError(f"{line}: exit code {code}\n{out}{err}")
    return out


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
        section = readme_section(SECTION)
        # The commands of the overlay as shipped: render, play, stop, take down.
        self.lines = {}
        for line in commands(readme_block_with(section, "podman kube play")):
            argv = line.split("#")[0].split()
            role = {("kubectl", "kustomize"): "render", ("podman", "kube"): f"kube {argv[2]}",
                    ("podman", "pod"): f"pod {argv[2]}"}.get(tuple(argv[:2]))
            if role is None or role in self.lines:
                raise AssertionError(f"a README command this test does not know: {line}")
            self.lines[role] = line
        self.assertEqual(set(self.lines), {"render", "kube play", "pod stop", "kube down"})
        # The same render, of the directory of one's own.
        own = [line for block in code_blocks(section, "sh") for line in commands(block)
               if re.search(r"^kubectl kustomize DIR\b", line)]
        self.assertEqual(len(own), 1, "the README renders no DIR of its own (kubectl kustomize DIR)")
        self.own_render = re.sub(r"\bDIR\b", OWN_DIR, own[0])

        scratch = tempfile.TemporaryDirectory(prefix="loadtarget-kube-")
        self.addCleanup(scratch.cleanup)
        self.cwd = scratch.name
        test_image.link_checkout(self.cwd)
        os.mkdir(os.path.join(self.cwd, OWN_DIR))
        with open(os.path.join(self.cwd, OWN_DIR, "kustomization.yaml"), "w") as f:
            f.write(own_kustomization(section))
        m = re.search(r">\s*(\S+)", self.lines["render"])
        self.assertIsNotNone(m, self.lines["render"])
        self.manifest = os.path.join(self.cwd, m.group(1))

    def render(self, line):
        run_ok(line, self.cwd)
        with open(self.manifest) as f:
            return f.read()

    def test_own_kustomization_changes_the_host_ports_only(self):
        shipped = self.render(self.lines["render"])
        self.assertEqual(rendering(shipped), [("127.0.0.1", "8080"), ("127.0.0.1", "9100")], shipped)
        own = self.render(self.own_render)
        self.assertEqual(rendering(own), [("127.0.0.1", str(SERVICE_PORT)),
                                          ("127.0.0.1", str(OPERATOR_PORT))], own)
        # Nothing else of the overlay changes: the same text with the two host ports moved.
        moved = shipped.replace("hostPort: 8080\n", f"hostPort: {SERVICE_PORT}\n")
        moved = moved.replace("hostPort: 9100\n", f"hostPort: {OPERATOR_PORT}\n")
        self.assertEqual(own, moved)

    def test_plays_serves_and_goes_down_cleanly(self):
        for port in (SERVICE_PORT, OPERATOR_PORT):
            if harness.port_accepts(port=port):
                raise RuntimeError(f"port {port} is already taken by another process")
        pod = self.lines["pod stop"].split("#")[0].split()[-1]
        if podman("pod", "exists", pod, check=False).returncode == 0:
            raise RuntimeError(f"a pod {pod} exists already: the README's commands would take "
                               "it down")
        yaml = self.render(self.own_render)
        # Never played on the ports of the overlay as shipped, which may be in use.
        self.assertEqual([port for _, port in rendering(yaml)],
                         [str(SERVICE_PORT), str(OPERATOR_PORT)], yaml)
        m = re.search(r"^\s*- --limit\n\s*- \"?(\d+)\"?$", yaml, re.M)
        self.assertIsNotNone(m, f"the rendered Deployment passes no --limit\n{yaml}")
        limit = int(m.group(1))
        # Otherwise the check below could not tell the manifest's limit from the default.
        self.assertNotEqual(limit, DEFAULT_LIMIT)

        self.addCleanup(podman, "kube", "down", self.manifest, check=False, timeout=120)
        run_ok(self.lines["kube play"], self.cwd, timeout=300)
        container = inspect_one_container(pod)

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
                                     pod).stdout)
        self.assertEqual(bindings, {
            "8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(SERVICE_PORT)}],
            "9100/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(OPERATOR_PORT)}]})

        # podman 4.3's kube down kills the containers at once (SIGKILL, exit 137; podman 5.1 sends
        # the stop signal first), so the pod is stopped first, as the README says: SIGTERM, the
        # service's drain, exit 0, all within the pod's grace period.
        started = time.monotonic()
        run_ok(self.lines["pod stop"], self.cwd)
        took = time.monotonic() - started
        self.assertLess(took, GRACE_PERIOD, "the pod took longer than its grace period to stop")
        self.assertEqual(podman("container", "inspect", "--format", "{{.State.ExitCode}}",
                                container).stdout.decode().strip(), "0", logs(container))
        self.assertIn(SHUTDOWN_STARTED, logs(container))
        run_ok(self.lines["kube down"], self.cwd)
        self.assertEqual(podman("pod", "exists", pod, check=False).returncode, 1)


def inspect_one_container(pod):
    """The pod's one container of the image (not its infra container)."""
    names = podman("pod", "inspect", "--format", "{{range .Containers}}{{.Name}} {{end}}",
                   pod).stdout.decode().split()
    service = [n for n in names if not n.endswith("-infra")]
    if len(service) != 1:
        raise AssertionError(f"pod {pod}: containers {names}")
    return service[0]


def logs(container):
    proc = podman("logs", container, check=False)
    return (proc.stdout + proc.stderr).decode(errors="replace")[-4000:]


if __name__ == "__main__":
    harness.main()
