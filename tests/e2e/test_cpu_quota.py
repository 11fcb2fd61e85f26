"""The default worker pool under a cgroup's CPU limit (a container's `resources.limits.cpu`): one
worker thread per CPU the limit allows, rounded up, no more than the CPUs the process may run on,
at least one; --worker-threads sets the number whatever the limit.

The service runs in a cgroup this test makes under its own (cgroup v1's cpu hierarchy, or v2
where the cpu controller is on for the test's cgroup), which needs root; elsewhere the tests are
skipped. The workers are the threads named api-worker.
"""

import itertools
import os
import time
import unittest

import harness

PERIOD = 100_000  # microseconds, the kernel's default period
WORKER_NAME = "api-worker"
_names = itertools.count()


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def cpu_hierarchy():
    """(unified, directory of this process's cgroup) for the cpu controller, or a string saying
    why there is none to make cgroups in."""
    if os.geteuid() != 0:
        return "making a cgroup needs root"
    v1_path = v2_path = None
    for line in read("/proc/self/cgroup").splitlines():
        number, controllers, path = line.split(":", 2)
        if number == "0" and not controllers:
            v2_path = path
        elif "cpu" in controllers.split(","):
            v1_path = path
    for line in read("/proc/self/mountinfo").splitlines():
        fields = line.split()
        dash = fields.index("-")
        fs_type, super_options = fields[dash + 1], fields[dash + 3].split(",")
        root, mount_point = fields[3], fields[4].replace("\\040", " ")
        if fs_type == "cgroup" and "cpu" in super_options and v1_path is not None:
            path = v1_path
        elif fs_type == "cgroup2" and v2_path is not None:
            path = v2_path
        else:
            continue
        if root != "/" and not path.startswith(root):
            continue
        directory = os.path.join(mount_point, os.path.relpath(path, root))
        if fs_type == "cgroup":
            return False, os.path.normpath(directory)
        try:
            if "cpu" in read(os.path.join(directory, "cgroup.subtree_control")).split():
                return True, os.path.normpath(directory)
        except OSError:
            pass
    return "no cgroup v1 cpu hierarchy, nor cgroup v2 with the cpu controller on for this cgroup"


class Cgroup:
    """A cgroup made for one case under parent, with a CPU limit of quota microseconds a period
    (None for none), removed again at the end."""

    def __init__(self, unified, parent, quota=None, period=PERIOD):
        self.unified = unified
        self.path = os.path.join(parent, f"loadtarget-test-{os.getpid()}-{next(_names)}")
        os.mkdir(self.path)
        try:
            if quota is not None:
                if unified:
                    write(os.path.join(self.path, "cpu.max"), f"{quota} {period}")
                else:
                    write(os.path.join(self.path, "cpu.cfs_period_us"), str(period))
                    write(os.path.join(self.path, "cpu.cfs_quota_us"), str(quota))
        except OSError:
            os.rmdir(self.path)
            raise

    def child(self, quota=None):
        if self.unified:
            # The child's cpu.max; a v2 cgroup that hands its controllers down holds no
            # processes of its own.
            write(os.path.join(self.path, "cgroup.subtree_control"), "+cpu")
        return Cgroup(self.unified, self.path, quota)

    def remove(self):
        # The processes in it have exited and been waited for; the kernel may take a moment to
        # let the directory go.
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                time.sleep(0.1)
        os.rmdir(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class CgroupServer(harness.ServerProcess):
    """The server, started in the given cgroup."""

    def __init__(self, cgroup, args=()):
        super().__init__(args=args)
        self.cgroup = cgroup

    def child_setup(self):
        super().child_setup()
        write(os.path.join(self.cgroup.path, "cgroup.procs"), str(os.getpid()))

    def workers(self):
        names = []
        task_dir = f"/proc/{self.pid}/task"
        for task in os.listdir(task_dir):
            try:
                names.append(read(os.path.join(task_dir, task, "comm")).strip())
            except OSError:
                pass  # a thread that has just ended
        return names.count(WORKER_NAME)

    def cgroup_paths(self):
        return [line.split(":", 2)[2] for line in read(f"/proc/{self.pid}/cgroup").splitlines()]


class CpuQuotaTest(unittest.TestCase):
    def setUp(self):
        found = cpu_hierarchy()
        if isinstance(found, str):
            self.skipTest(found)
        self.unified, self.parent = found
        self.usable = len(os.sched_getaffinity(0))
        try:
            Cgroup(self.unified, self.parent).remove()
        except OSError as e:
            self.skipTest(f"cannot make a cgroup under {self.parent}: {e}")

    def workers_in(self, cgroup, args=()):
        """The worker threads of the service started in cgroup."""
        with CgroupServer(cgroup, args) as server:
            server.start()
            name = os.path.basename(cgroup.path)
            self.assertTrue(any(p.endswith("/" + name) for p in server.cgroup_paths()),
                            (cgroup.path, server.cgroup_paths()))
            with harness.Connection() as conn:
                conn.request("GET", "/")
                self.assertEqual(conn.read_response().status, 404)
            return server.workers()

    def test_default_pool_is_the_quota_in_whole_cpus(self):
        if self.usable < 3:
            self.skipTest(f"{self.usable} usable CPUs: a 2-CPU quota would not narrow the pool")
        # (quota, period, README's rule: the quota's CPUs rounded up, within the usable CPUs)
        cases = [
            (2 * PERIOD, PERIOD, 2),
            (3 * PERIOD // 2, PERIOD, 2),  # 1.5 CPUs
            (PERIOD // 2, PERIOD, 1),  # half a CPU still gets a worker
            (PERIOD, PERIOD // 2, 2),  # a period of the cgroup's own
            ((self.usable + 3) * PERIOD, PERIOD, self.usable),  # more than the CPUs
            (None, PERIOD, self.usable),  # no quota
        ]
        for quota, period, expected in cases:
            with self.subTest(quota=quota, period=period), \
                    Cgroup(self.unified, self.parent, quota, period) as cgroup:
                self.assertEqual(self.workers_in(cgroup), expected)

    def test_a_parents_quota_holds_the_cgroups_below_it(self):
        # As a pod's cgroup holds its containers', which may set no quota of their own.
        if self.usable < 3:
            self.skipTest(f"{self.usable} usable CPUs: a 2-CPU quota would not narrow the pool")
        with Cgroup(self.unified, self.parent, 2 * PERIOD) as pod:
            with pod.child() as container:
                self.assertEqual(self.workers_in(container), 2)
            with pod.child(PERIOD) as container:
                self.assertEqual(self.workers_in(container), 1)

    def test_worker_threads_option_wins_over_the_quota(self):
        with Cgroup(self.unified, self.parent, 2 * PERIOD) as cgroup:
            for n in (1, 5):
                with self.subTest(n=n):
                    self.assertEqual(self.workers_in(cgroup, ["--worker-threads", str(n)]), n)


if __name__ == "__main__":
    harness.main()
