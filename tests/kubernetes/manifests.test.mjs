// The manifests of deploy/kubernetes against the API schemas (validate.mjs) and against the rules
// that tie them to the service (checks.mjs), both as files and as `kubectl kustomize` renders
// them (the base, each component, the podman overlay). Each broken copy below is a mistake that a
// schema or a rule must catch, or it would first show on a live cluster. LOADTARGET_MANIFESTS
// names deploy/kubernetes; run.sh sets it. The renderings need kubectl (with its built-in
// kustomize); without it they are skipped, except under CI=true, where they fail.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { stringify } from "yaml";
import { checkManifests, loadManifests } from "./checks.mjs";
import { manifestFiles } from "./validate.mjs";

const manifests = process.env.LOADTARGET_MANIFESTS;
assert.ok(manifests, "LOADTARGET_MANIFESTS must name deploy/kubernetes");
const validator = fileURLToPath(new URL("./validate.mjs", import.meta.url));
const scratch = mkdtempSync(join(tmpdir(), "loadtarget-k8s-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

function validate(...paths) {
  const r = spawnSync(process.execPath, [validator, ...paths], { encoding: "utf8", timeout: 120_000 });
  assert.equal(r.error, undefined, `validate.mjs did not run: ${r.error}`);
  return r;
}

const pristine = () => loadManifests([manifests]);

// kubectl's kustomize, or the reason it cannot run here.
const kubectl = spawnSync("kubectl", ["version", "--client"], { encoding: "utf8", timeout: 60_000 });
const noKubectl = kubectl.status === 0 ? false
  : `kubectl is not runnable (${kubectl.error?.message ?? kubectl.stderr.trim()}); it renders the kustomizations`;
if (noKubectl && process.env.CI === "true") {
  throw new Error(`${noKubectl}: under CI=true the renderings must be checked`);
}

// Renders a kustomization written into the scratch directory (its text, with the paths of
// deploy/kubernetes relative to it as BASE); returns the file of the rendering.
let renderings = 0;
function render(kustomization) {
  const dir = join(scratch, `overlay-${++renderings}`);
  mkdirSync(dir);
  const base = relative(dir, manifests);
  writeFileSync(join(dir, "kustomization.yaml"), kustomization.replaceAll("BASE", base));
  return renderDirectory(dir);
}
function renderDirectory(dir) {
  const r = spawnSync("kubectl", ["kustomize", dir], { encoding: "utf8", timeout: 120_000 });
  assert.equal(r.status, 0, `kubectl kustomize ${dir}: ${r.error ?? r.stderr}`);
  const file = join(scratch, `rendered-${++renderings}.yaml`);
  writeFileSync(file, r.stdout);
  return file;
}
const components = ["autoscaler", "networkpolicy", "podmonitor"];
const withComponents = (names) =>
  `resources: [BASE]\ncomponents: [${names.map((n) => `BASE/examples/${n}`).join(", ")}]\n`;
const idsOf = (objects) => objects.map((o) => `${o.apiVersion} ${o.kind} ${o.metadata?.name}`).sort();
const find = (objects, kind, name = "loadtarget") =>
  objects.find((o) => o.kind === kind && o.metadata?.name === name);
const apiContainer = (objects) => find(objects, "Deployment").spec.template.spec.containers[0];

describe("schema validation", () => {
  test("every manifest under deploy/kubernetes is valid", () => {
    const r = validate(manifests);
    assert.equal(r.status, 0, r.stderr);
    // Each file must have been read: a validator that skips a file would pass it unchecked.
    for (const file of manifestFiles([manifests])) {
      assert.match(r.stdout, new RegExp(`^${literal(file)}:\\d+: .*: valid$`, "m"),
        `${relative(manifests, file)} was not validated`);
    }
    for (const id of ["apps/v1 Deployment loadtarget", "v1 Service loadtarget",
      "v1 Service loadtarget-replicas", "policy/v1 PodDisruptionBudget loadtarget",
      "autoscaling/v2 HorizontalPodAutoscaler loadtarget"]) {
      assert.match(r.stdout, new RegExp(`: ${literal(id)}: valid$`, "m"), `${id} missing`);
    }
  });

  // Broken copies of the real objects, made here and written as YAML.
  const broken = [
    { what: "replicas as a word", kind: "Deployment",
      breakIt: (d) => { d.spec.replicas = "three"; },
      fault: /\/spec\/replicas must be integer/ },
    { what: "a container without a name", kind: "Deployment",
      breakIt: (d) => { delete d.spec.template.spec.containers[0].name; },
      fault: /\/spec\/template\/spec\/containers\/0 must have required property name/ },
    { what: "a probe without a port", kind: "Deployment",
      breakIt: (d) => { delete d.spec.template.spec.containers[0].readinessProbe.httpGet.port; },
      fault: /\/readinessProbe\/httpGet must have required property port/ },
    { what: "an unknown restart policy", kind: "Deployment",
      breakIt: (d) => { d.spec.template.spec.restartPolicy = "Sometimes"; },
      fault: /\/spec\/template\/spec\/restartPolicy must be equal to one of the allowed values/ },
    { what: "an annotation that is a boolean", kind: "Deployment",
      breakIt: (d) => { d.spec.template.metadata.annotations["prometheus.io/scrape"] = true; },
      fault: /\/annotations\/prometheus\.io~1scrape must be string/ },
    { what: "a Service port as a word", kind: "Service",
      breakIt: (s) => { s.spec.ports[0].port = "eighty"; },
      fault: /\/spec\/ports\/0\/port must be integer/ },
    { what: "an autoscaler without maxReplicas", kind: "HorizontalPodAutoscaler",
      breakIt: (h) => { delete h.spec.maxReplicas; },
      fault: /\/spec must have required property maxReplicas/ },
    { what: "a misspelt kind", kind: "Deployment",
      breakIt: (d) => { d.kind = "Deploymnet"; },
      fault: /no schema for apiVersion "apps\/v1" kind "Deploymnet"/ },
    { what: "an API version clusters no longer serve", kind: "PodDisruptionBudget",
      breakIt: (p) => { p.apiVersion = "policy/v1beta1"; },
      fault: /no schema for apiVersion "policy\/v1beta1"/ },
    { what: "an object without a name", kind: "Service",
      breakIt: (s) => { delete s.metadata.name; },
      fault: /\/metadata\/name must be a non-empty string/ },
  ];
  for (const { what, kind, breakIt, fault } of broken) {
    test(`rejects ${what}`, () => {
      const object = structuredClone(find(pristine(), kind));
      breakIt(object);
      const file = join(scratch, `${what.replaceAll(" ", "-")}.yaml`);
      writeFileSync(file, stringify(object));
      const r = validate(file);
      assert.equal(r.status, 1, `exit ${r.status}; stdout: ${r.stdout}`);
      assert.match(r.stderr, new RegExp(`^${literal(file)}:\\d+: .*invalid: `, "m"));
      assert.match(r.stderr, fault);
    });
  }

  // Mistakes of the YAML text itself, which never reach a schema.
  const deployment = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: loadtarget\n";
  const unparsable = [
    { what: "a key given twice", text: `${deployment}spec:\n  replicas: 3\n  replicas: 2\n`,
      fault: /:7: \(unparsed\): invalid: YAML: Map keys must be unique/ },
    { what: "a tab in the indentation", text: `${deployment}spec:\n\treplicas: 3\n`,
      fault: /:6: \(unparsed\): invalid: YAML: .*tab/i },
  ];
  for (const { what, text, fault } of unparsable) {
    test(`rejects ${what}`, () => {
      const file = join(scratch, `${what.replaceAll(" ", "-")}.yaml`);
      writeFileSync(file, text);
      const r = validate(file);
      assert.equal(r.status, 1, `exit ${r.status}; stdout: ${r.stdout}`);
      assert.match(r.stderr, fault);
    });
  }
});

describe("kustomize renderings", { skip: noKubectl }, () => {
  const all = withComponents(components);
  const cases = [
    { what: "the base directory", dir: () => manifests,
      kinds: ["Deployment", "PodDisruptionBudget", "Service", "Service"] },
    ...components.map((name) => ({
      what: `the base with the ${name} component`,
      file: () => render(withComponents([name])),
      kinds: ["Deployment", "PodDisruptionBudget", "Service", "Service",
        { autoscaler: "HorizontalPodAutoscaler", networkpolicy: "NetworkPolicy",
          podmonitor: "PodMonitor" }[name]].sort() })),
    { what: "the base with every component", file: () => render(all),
      kinds: ["Deployment", "HorizontalPodAutoscaler", "NetworkPolicy", "PodDisruptionBudget",
        "PodMonitor", "Service", "Service"] },
  ];
  for (const { what, dir, file, kinds } of cases) {
    test(`${what} renders valid objects that break no rule`, () => {
      const rendered = file ? file() : renderDirectory(dir());
      const r = validate(rendered);
      assert.equal(r.status, 0, r.stderr);
      const objects = loadManifests([rendered]);
      assert.deepEqual(objects.map((o) => o.kind).sort(), kinds);
      assert.deepEqual(checkManifests(objects), []);
    });
  }

  test("every object of the files is in a rendering, unchanged but for what components patch", () => {
    const files = pristine();
    const rendered = loadManifests([render(all)]);
    assert.deepEqual(idsOf(rendered), idsOf(files));
    for (const object of files) {
      const twin = rendered.find((o) => o.kind === object.kind && o.metadata.name === object.metadata.name);
      if (object.kind === "Deployment") {
        // The autoscaler component owns the size.
        const { replicas, ...spec } = object.spec;
        assert.equal(replicas, 3);
        assert.deepEqual(twin.spec, spec);
        assert.deepEqual(twin.metadata, object.metadata);
      } else {
        assert.deepEqual(twin, object);
      }
    }
  });

  test("the base alone keeps the Deployment's fixed size", () => {
    const objects = loadManifests([renderDirectory(manifests)]);
    assert.equal(find(objects, "Deployment").spec.replicas, 3);
  });

  test("the image is overridden by an images: entry", () => {
    const file = render(`resources: [BASE]\nimages:\n  - name: localhost/loadtarget\n` +
      "    newName: registry.example.com/team/loadtarget\n    newTag: 0.4.1\n");
    const objects = loadManifests([file]);
    assert.equal(apiContainer(objects).image, "registry.example.com/team/loadtarget:0.4.1");
    assert.deepEqual(checkManifests(objects), []);
  });

  test("the podman overlay: one replica, published on loopback only, probes left out", () => {
    const file = renderDirectory(join(manifests, "..", "podman", "kube"));
    const r = validate(file);
    assert.equal(r.status, 0, r.stderr);
    const objects = loadManifests([file]);
    const deployment = find(objects, "Deployment");
    const container = apiContainer(objects);
    assert.equal(deployment.spec.replicas, 1);
    assert.deepEqual(container.ports.map((p) => [p.name, p.containerPort, p.hostIP, p.hostPort]),
      [["http", 8080, "127.0.0.1", 8080], ["metrics", 9100, "127.0.0.1", 9100]]);
    assert.equal(container.livenessProbe, undefined);
    assert.equal(container.readinessProbe, undefined);
    // Everything else is the base's rules: the probes are the only ones it breaks.
    const problems = checkManifests(objects);
    assert.ok(problems.length > 0 && problems.every((p) => /(liveness|readiness)Probe must/.test(p)),
      JSON.stringify(problems));
  });
});

describe("rules the schemas cannot check", () => {
  test("the manifests break none", () => {
    assert.deepEqual(checkManifests(pristine()), []);
  });

  const broken = [
    { what: "liveness probe on the service port",
      breakIt: (o) => { apiContainer(o).livenessProbe.httpGet.port = "http"; },
      fault: /livenessProbe must go to the metrics port 9100, not http/ },
    { what: "readiness probe on /healthz",
      breakIt: (o) => { apiContainer(o).readinessProbe.httpGet.path = "/healthz"; },
      fault: /readinessProbe must get \/readyz/ },
    { what: "slow readiness probe",
      breakIt: (o) => { apiContainer(o).readinessProbe.periodSeconds = 10; },
      fault: /readinessProbe must react within a couple of seconds/ },
    { what: "readiness probe period left to its default of 10 s",
      breakIt: (o) => { delete apiContainer(o).readinessProbe.periodSeconds; },
      fault: /readinessProbe must react within a couple of seconds/ },
    { what: "readiness probe that needs three failures",
      breakIt: (o) => { apiContainer(o).readinessProbe.failureThreshold = 3; },
      fault: /readinessProbe must react within a couple of seconds/ },
    { what: "readiness probe failure threshold left to its default of 3",
      breakIt: (o) => { delete apiContainer(o).readinessProbe.failureThreshold; },
      fault: /readinessProbe must react within a couple of seconds/ },
    ...[
      ["--addr", "127.0.0.1:8080", "127.0.0.1"],
      ["--addr", "[::1]:8080", "\\[::1\\]"],
      ["--addr", "localhost:8080", "localhost"],
      ["--metrics-addr", "127.0.0.1:9100", "127.0.0.1"],
      ["--metrics-addr", "10.0.0.5:9100", "10\\.0\\.0\\.5"],
    ].map(([option, value, host]) => ({
      what: `${option} bound to ${value}`,
      breakIt: (o) => {
        const args = ["--metrics-addr", ":9100", "--addr", ":8080"];
        args[args.indexOf(option) + 1] = value;
        apiContainer(o).args = args;
      },
      fault: new RegExp(`${option} \\S+ binds ${host} only`) })),
    { what: "a bind host in the option=value spelling",
      breakIt: (o) => { apiContainer(o).args = ["--metrics-addr=127.0.0.1:9100"]; },
      fault: /--metrics-addr 127\.0\.0\.1:9100 binds 127\.0\.0\.1 only/ },
    { what: "operator listener on another port than declared",
      breakIt: (o) => { apiContainer(o).args = ["--metrics-addr", ":9200"]; },
      fault: /--metrics-addr :9200 binds another port than the metrics port 9100/ },
    { what: "no operator listener",
      breakIt: (o) => { apiContainer(o).args = []; },
      fault: /args must pass --metrics-addr/ },
    { what: "root allowed",
      breakIt: (o) => { find(o, "Deployment").spec.template.spec.securityContext.runAsNonRoot = false; },
      fault: /runAsNonRoot must be true/ },
    { what: "a writable root filesystem",
      breakIt: (o) => { delete apiContainer(o).securityContext.readOnlyRootFilesystem; },
      fault: /readOnlyRootFilesystem must be true/ },
    { what: "capabilities kept",
      breakIt: (o) => { apiContainer(o).securityContext.capabilities.drop = ["NET_RAW"]; },
      fault: /capabilities must drop ALL/ },
    { what: "privilege escalation allowed",
      breakIt: (o) => { apiContainer(o).securityContext.allowPrivilegeEscalation = true; },
      fault: /allowPrivilegeEscalation must be false/ },
    { what: "no seccomp profile",
      breakIt: (o) => { delete find(o, "Deployment").spec.template.spec.securityContext.seccompProfile; },
      fault: /seccompProfile must be RuntimeDefault/ },
    { what: "a grace period shorter than the drain",
      breakIt: (o) => { find(o, "Deployment").spec.template.spec.terminationGracePeriodSeconds = 8; },
      fault: /terminationGracePeriodSeconds 8 is less than 15/ },
    { what: "an exec preStop hook",
      breakIt: (o) => { apiContainer(o).lifecycle.preStop = { exec: { command: ["sleep", "5"] } }; },
      fault: /exec preStop hook cannot run/ },
    { what: "a memory request below a full queue",
      breakIt: (o) => { apiContainer(o).resources.requests.memory = "32Mi"; },
      fault: /memory request 32Mi is below a full queue's [0-9]+Mi/ },
    { what: "a limit below its request",
      breakIt: (o) => { apiContainer(o).resources.limits.cpu = "100m"; },
      fault: /cpu limit 100m is below the request 250m/ },
    { what: "a moving image tag",
      breakIt: (o) => { apiContainer(o).image = "localhost/loadtarget:latest"; },
      fault: /must name a release tag/ },
    { what: "a scrape annotation on the wrong port",
      breakIt: (o) => { find(o, "Deployment").spec.template.metadata.annotations["prometheus.io/port"] = "8080"; },
      fault: /prometheus\.io\/port must be "9100"/ },
    { what: "a Deployment selector that misses its pods",
      breakIt: (o) => { find(o, "Deployment").spec.selector.matchLabels = { app: "loadtarget" }; },
      fault: /Deployment loadtarget: its selector does not match/ },
    { what: "a Service selector that misses the pods",
      breakIt: (o) => { find(o, "Service").spec.selector = { app: "loadtarget" }; },
      fault: /Service loadtarget: its selector matches no pod/ },
    { what: "a Service with an empty selector",
      breakIt: (o) => { find(o, "Service", "loadtarget-replicas").spec.selector = {}; },
      fault: /Service loadtarget-replicas: its selector matches no pod/ },
    { what: "a Service port to an undeclared container port",
      breakIt: (o) => { find(o, "Service").spec.ports[0].targetPort = "web"; },
      fault: /Service loadtarget: port http targets web, which the container does not declare/ },
    { what: "a replicas Service with a cluster address",
      breakIt: (o) => { delete find(o, "Service", "loadtarget-replicas").spec.clusterIP; },
      fault: /must be headless \(clusterIP: None\)/ },
    { what: "a replicas Service that lists pods that are not ready",
      breakIt: (o) => { find(o, "Service", "loadtarget-replicas").spec.publishNotReadyAddresses = true; },
      fault: /must not publish pods that are not ready/ },
    { what: "a disruption budget for other pods",
      breakIt: (o) => { find(o, "PodDisruptionBudget").spec.selector.matchLabels = { app: "x" }; },
      fault: /PodDisruptionBudget loadtarget: its selector matches no pod/ },
    { what: "a disruption budget whose expression excludes the pods",
      breakIt: (o) => {
        find(o, "PodDisruptionBudget").spec.selector = { matchExpressions: [
          { key: "app.kubernetes.io/name", operator: "NotIn", values: ["loadtarget"] }] };
      },
      fault: /PodDisruptionBudget loadtarget: its selector matches no pod/ },
    { what: "an autoscaler of another Deployment",
      breakIt: (o) => { find(o, "HorizontalPodAutoscaler").spec.scaleTargetRef.name = "api"; },
      fault: /must scale apps\/v1 Deployment loadtarget, not apps\/v1 Deployment api/ },
    { what: "an autoscaler on CPU without a CPU request",
      breakIt: (o) => { delete apiContainer(o).resources.requests.cpu; },
      fault: /CPU utilisation is measured against the CPU request/ },
    { what: "an autoscaler whose minimum exceeds its maximum",
      breakIt: (o) => { find(o, "HorizontalPodAutoscaler").spec.minReplicas = 20; },
      fault: /minReplicas is above maxReplicas/ },
    { what: "a network policy for other pods",
      breakIt: (o) => { find(o, "NetworkPolicy").spec.podSelector.matchLabels = { app: "x" }; },
      fault: /NetworkPolicy loadtarget: its podSelector matches no pod/ },
    { what: "a network policy admitting an undeclared port",
      breakIt: (o) => { find(o, "NetworkPolicy").spec.ingress[0].ports[0].port = 80; },
      fault: /NetworkPolicy loadtarget: admits port 80/ },
    { what: "a pod monitor on the service port",
      breakIt: (o) => { find(o, "PodMonitor").spec.podMetricsEndpoints[0].port = "http"; },
      fault: /PodMonitor loadtarget: scrapes port http, not the metrics port/ },
  ];
  for (const { what, breakIt, fault } of broken) {
    test(`catches ${what}`, () => {
      const objects = pristine();
      breakIt(objects);
      const problems = checkManifests(objects);
      assert.ok(problems.some((p) => fault.test(p)), `expected ${fault}, got ${JSON.stringify(problems)}`);
    });
  }

  // Other spellings of the same thing, which the rules must not mistake for faults.
  const equivalent = [
    { what: "probe ports by number",
      change: (o) => {
        apiContainer(o).livenessProbe.httpGet.port = 9100;
        apiContainer(o).readinessProbe.httpGet.port = 9100;
      } },
    { what: "the option and its value in one argument",
      change: (o) => { apiContainer(o).args = ["--metrics-addr=:9100", "--addr=:8080"]; } },
    { what: "every interface spelt as an address",
      change: (o) => { apiContainer(o).args = ["--metrics-addr", "0.0.0.0:9100", "--addr", "[::]:8080"]; } },
    { what: "security settings on the container instead of the pod",
      change: (o) => {
        const pod = find(o, "Deployment").spec.template.spec;
        Object.assign(apiContainer(o).securityContext, pod.securityContext);
        delete pod.securityContext;
      } },
    { what: "memory in decimal units",
      change: (o) => { apiContainer(o).resources.requests.memory = "0.1G"; } },
    { what: "no preStop sleep, with the grace period for the drain alone",
      change: (o) => {
        delete apiContainer(o).lifecycle;
        find(o, "Deployment").spec.template.spec.terminationGracePeriodSeconds = 10;
      } },
    { what: "a selector by expression",
      change: (o) => {
        find(o, "PodDisruptionBudget").spec.selector = { matchExpressions: [
          { key: "app.kubernetes.io/name", operator: "In", values: ["loadtarget"] }] };
      } },
  ];
  for (const { what, change } of equivalent) {
    test(`accepts ${what}`, () => {
      const objects = pristine();
      change(objects);
      assert.deepEqual(checkManifests(objects), []);
    });
  }
});

function literal(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}
