#!/usr/bin/env node
// What the API schemas cannot see in deploy/kubernetes: that the objects fit each other and the
// service. A schema accepts a probe on the wrong port, a Service whose selector finds no pod or a
// grace period shorter than the service's drain; each of those only shows on a live cluster, as
// a fleet that never becomes ready or drops requests on every rollout. Usage: node checks.mjs
// PATH... prints each problem and exits 1 if there is one.
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { manifestFiles, parseManifests } from "./validate.mjs";

const name = "loadtarget";
// After SIGTERM the service waits this long for requests in flight before it exits.
const drainSeconds = 5;
// Idle resident memory, and what each request waiting for a token holds; the queue can reach
// about 19,000 requests before the descriptors run out.
const idleBytes = 8e6;
const waitingRequestBytes = 3.3 * 1024;
const fullQueue = 19000;
// The uid the image runs as.
const imageUser = 65532;

export function loadManifests(paths) {
  const objects = [];
  for (const file of manifestFiles(paths)) {
    const { objects: found, errors } = parseManifests(file);
    if (errors.length > 0) throw new Error(`${file}:${errors[0].line}: ${errors[0].message}`);
    objects.push(...found.map((o) => o.value));
  }
  return objects;
}

// Kubernetes quantities ("250m", "96Mi", "2", "1e3") as numbers of the base unit.
const suffixes = {
  m: 1e-3, "": 1, k: 1e3, M: 1e6, G: 1e9, T: 1e12,
  Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40,
};
export function quantity(q) {
  const m = /^([0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?)(m|k|M|G|T|Ki|Mi|Gi|Ti)?$/.exec(String(q));
  return m ? Number(m[1]) * suffixes[m[2] ?? ""] : NaN;
}

// A LabelSelector (a Service's plain label map goes in as its matchLabels). An empty one is no
// match: it would pick every pod of the namespace.
function selects(selector, labels) {
  const matchLabels = selector?.matchLabels ?? {};
  const expressions = selector?.matchExpressions ?? [];
  if (Object.keys(matchLabels).length === 0 && expressions.length === 0) return false;
  for (const [k, v] of Object.entries(matchLabels)) if (labels[k] !== v) return false;
  for (const { key, operator, values = [] } of expressions) {
    const has = Object.hasOwn(labels, key);
    const ok = {
      In: has && values.includes(labels[key]),
      NotIn: !has || !values.includes(labels[key]),
      Exists: has,
      DoesNotExist: !has,
    }[operator];
    if (!ok) return false;
  }
  return true;
}

function portOf(address) {
  const m = /:([0-9]+)$/.exec(address ?? "");
  return m ? Number(m[1]) : NaN;
}

// The host part of HOST:PORT ("" for ":8080").
function hostOf(address) {
  const m = /^(.*):[0-9]+$/.exec(address ?? "");
  return m ? m[1] : address;
}
// A pod is reached on its own address: its listeners must bind every interface. Loopback (or any
// one address) would pass every probe from inside the pod's network and refuse all traffic.
const everyInterface = new Set(["", "0.0.0.0", "[::]"]);

function optionValue(args, option) {
  for (let i = 0; i < args.length; i++) {
    if (args[i] === option) return args[i + 1];
    if (args[i].startsWith(`${option}=`)) return args[i].slice(option.length + 1);
  }
  return undefined;
}

export function checkManifests(objects) {
  const problems = [];
  const problem = (text) => problems.push(text);
  const ofKind = (kind) => objects.filter((o) => o?.kind === kind);

  const deployment = ofKind("Deployment").find((d) => d.metadata?.name === name);
  if (!deployment) return [`no Deployment named ${name}`];
  const template = deployment.spec?.template ?? {};
  const podLabels = template.metadata?.labels ?? {};
  const pod = template.spec ?? {};
  const container = (pod.containers ?? []).find((c) => /(^|\/)loadtarget(:|@|$)/.test(c.image ?? ""));
  if (!container) return [`Deployment ${name} has no container of the loadtarget image`];
  const c = `container ${container.name}`;

  if (!selects(deployment.spec?.selector, podLabels)) {
    problem(`Deployment ${name}: its selector does not match its pod template's labels`);
  }

  if (!/:[0-9]+\.[0-9]+\.[0-9]+$/.test(container.image)) {
    problem(`${c}: image ${container.image} must name a release tag: with IfNotPresent, a ` +
      "moving tag such as latest leaves each node on whichever build it loaded first");
  }
  if (container.imagePullPolicy !== "IfNotPresent") {
    problem(`${c}: imagePullPolicy must be IfNotPresent, the image is loaded, not pulled`);
  }

  // Ports: what the container declares must be what the service binds.
  const ports = new Map((container.ports ?? []).map((p) => [p.name, p.containerPort]));
  const portNumber = (p) => (typeof p === "number" ? p : ports.get(p));
  const declared = (p) => (container.ports ?? []).some((q) => q.containerPort === portNumber(p));
  const args = container.args ?? [];
  const metricsPort = ports.get("metrics");
  const httpPort = ports.get("http");
  if (metricsPort === undefined || httpPort === undefined) {
    problem(`${c}: needs the ports named http and metrics`);
  }
  const metricsAddr = optionValue(args, "--metrics-addr");
  if (metricsAddr === undefined) {
    problem(`${c}: args must pass --metrics-addr, or the probes and scrapes have no listener`);
  } else if (portOf(metricsAddr) !== metricsPort) {
    problem(`${c}: --metrics-addr ${metricsAddr} binds another port than the metrics port ${metricsPort}`);
  }
  const addr = optionValue(args, "--addr") ?? ":8080";
  if (portOf(addr) !== httpPort) {
    problem(`${c}: the service binds port ${portOf(addr)} (--addr ${addr}), the http port is ${httpPort}`);
  }
  for (const [option, value] of [["--addr", addr], ["--metrics-addr", metricsAddr]]) {
    if (value !== undefined && !everyInterface.has(hostOf(value))) {
      problem(`${c}: ${option} ${value} binds ${hostOf(value)} only; the pod is reached on its ` +
        "own address, so bind every interface (an empty host, 0.0.0.0 or [::])");
    }
  }

  // Probes: both on the operator listener, which answers them however loaded the service is.
  for (const [probeName, path] of [["livenessProbe", "/healthz"], ["readinessProbe", "/readyz"]]) {
    const probe = container[probeName];
    if (!probe?.httpGet) {
      problem(`${c}: ${probeName} must be an HTTP GET of ${path}`);
      continue;
    }
    if (probe.httpGet.path !== path) {
      problem(`${c}: ${probeName} must get ${path}, not ${probe.httpGet.path}`);
    }
    if (metricsPort === undefined || portNumber(probe.httpGet.port) !== metricsPort) {
      problem(`${c}: ${probeName} must go to the metrics port ${metricsPort}, not ${probe.httpGet.port}`);
    }
  }
  const readiness = container.readinessProbe ?? {};
  if ((readiness.periodSeconds ?? 10) > 2 || (readiness.failureThreshold ?? 3) > 2) {
    problem(`${c}: readinessProbe must react within a couple of seconds ` +
      "(periodSeconds and failureThreshold at most 2)");
  }

  // Security: the image needs none of these privileges; each one left on is attack surface of
  // a service without authentication.
  const effective = (key) => container.securityContext?.[key] ?? pod.securityContext?.[key];
  if (effective("runAsNonRoot") !== true) problem(`${c}: runAsNonRoot must be true`);
  if (effective("runAsUser") !== imageUser) problem(`${c}: runAsUser must be ${imageUser}, the image's user`);
  if (container.securityContext?.readOnlyRootFilesystem !== true) {
    problem(`${c}: readOnlyRootFilesystem must be true`);
  }
  if (container.securityContext?.allowPrivilegeEscalation !== false) {
    problem(`${c}: allowPrivilegeEscalation must be false`);
  }
  if (!(container.securityContext?.capabilities?.drop ?? []).includes("ALL")) {
    problem(`${c}: capabilities must drop ALL`);
  }
  if (effective("seccompProfile")?.type !== "RuntimeDefault") {
    problem(`${c}: seccompProfile must be RuntimeDefault`);
  }

  // Termination: the kubelet kills the container when the grace period runs out, so it must
  // cover the preStop sleep and the service's drain, with a margin.
  const preStop = container.lifecycle?.preStop;
  if (preStop?.exec) problem(`${c}: an exec preStop hook cannot run, the image has no shell or tools`);
  const sleep = preStop?.sleep?.seconds ?? 0;
  const grace = pod.terminationGracePeriodSeconds ?? 30;
  const needed = Math.max(10, sleep + drainSeconds + 5);
  if (grace < needed) {
    problem(`Deployment ${name}: terminationGracePeriodSeconds ${grace} is less than ${needed} ` +
      `(preStop sleep ${sleep} s + drain ${drainSeconds} s + 5 s margin, and at least 10)`);
  }

  // Resources: the memory request must hold a full queue, or the scheduler packs replicas onto
  // nodes that cannot keep them when a load test fills the queue.
  const { requests = {}, limits = {} } = container.resources ?? {};
  for (const r of ["cpu", "memory"]) {
    if (requests[r] === undefined || limits[r] === undefined) {
      problem(`${c}: needs a ${r} request and a ${r} limit`);
    } else if (!(quantity(limits[r]) >= quantity(requests[r]))) {
      problem(`${c}: the ${r} limit ${limits[r]} is below the request ${requests[r]}`);
    }
  }
  const peak = idleBytes + fullQueue * waitingRequestBytes;
  if (requests.memory !== undefined && !(quantity(requests.memory) >= peak)) {
    problem(`${c}: the memory request ${requests.memory} is below a full queue's ` +
      `${Math.ceil(peak / 2 ** 20)}Mi`);
  }

  const annotations = template.metadata?.annotations ?? {};
  const wanted = { "prometheus.io/scrape": "true", "prometheus.io/port": String(metricsPort),
    "prometheus.io/path": "/metrics" };
  for (const [key, value] of Object.entries(wanted)) {
    if (annotations[key] !== value) {
      problem(`Deployment ${name}: pod annotation ${key} must be "${value}", not ${JSON.stringify(annotations[key])}`);
    }
  }

  // Every object that picks pods must pick these, and name ports they have.
  for (const svc of ofKind("Service")) {
    const s = `Service ${svc.metadata?.name}`;
    if (!selects({ matchLabels: svc.spec?.selector }, podLabels)) problem(`${s}: its selector matches no pod of ${name}`);
    for (const p of svc.spec?.ports ?? []) {
      if (!declared(p.targetPort ?? p.port)) {
        problem(`${s}: port ${p.name ?? p.port} targets ${p.targetPort ?? p.port}, which the container does not declare`);
      }
    }
  }
  const traffic = ofKind("Service").find((s) => s.metadata?.name === name);
  if (!traffic || !(traffic.spec?.ports ?? []).some((p) => portNumber(p.targetPort ?? p.port) === httpPort)) {
    problem(`no Service ${name} that reaches the http port`);
  }
  const replicas = ofKind("Service").find((s) => s.metadata?.name === `${name}-replicas`);
  if (!replicas) {
    problem(`no headless Service ${name}-replicas`);
  } else {
    if (replicas.spec?.clusterIP !== "None") {
      problem(`Service ${name}-replicas must be headless (clusterIP: None) to resolve to every pod`);
    }
    if (replicas.spec?.publishNotReadyAddresses === true) {
      problem(`Service ${name}-replicas must not publish pods that are not ready`);
    }
  }

  const budgets = ofKind("PodDisruptionBudget");
  if (budgets.length === 0) problem(`no PodDisruptionBudget for ${name}`);
  for (const pdb of budgets) {
    if (!selects(pdb.spec?.selector, podLabels)) {
      problem(`PodDisruptionBudget ${pdb.metadata?.name}: its selector matches no pod of ${name}`);
    }
  }

  for (const hpa of ofKind("HorizontalPodAutoscaler")) {
    const h = `HorizontalPodAutoscaler ${hpa.metadata?.name}`;
    const ref = hpa.spec?.scaleTargetRef ?? {};
    if (ref.apiVersion !== "apps/v1" || ref.kind !== "Deployment" || ref.name !== name) {
      problem(`${h}: must scale apps/v1 Deployment ${name}, not ${ref.apiVersion} ${ref.kind} ${ref.name}`);
    }
    if ((hpa.spec?.minReplicas ?? 1) > hpa.spec?.maxReplicas) problem(`${h}: minReplicas is above maxReplicas`);
    const onCpu = (hpa.spec?.metrics ?? []).some((m) => m.resource?.name === "cpu" &&
      m.resource?.target?.type === "Utilization");
    if (onCpu && requests.cpu === undefined) {
      problem(`${h}: CPU utilisation is measured against the CPU request, which ${c} lacks`);
    }
  }

  for (const np of ofKind("NetworkPolicy")) {
    const n = `NetworkPolicy ${np.metadata?.name}`;
    if (!selects(np.spec?.podSelector, podLabels)) problem(`${n}: its podSelector matches no pod of ${name}`);
    for (const rule of np.spec?.ingress ?? []) {
      for (const p of rule.ports ?? []) {
        if (!declared(p.port)) problem(`${n}: admits port ${p.port}, which the container does not declare`);
      }
    }
  }

  for (const pm of ofKind("PodMonitor")) {
    const m = `PodMonitor ${pm.metadata?.name}`;
    if (!selects(pm.spec?.selector, podLabels)) problem(`${m}: its selector matches no pod of ${name}`);
    for (const e of pm.spec?.podMetricsEndpoints ?? []) {
      if (e.port !== undefined && portNumber(e.port) !== metricsPort) {
        problem(`${m}: scrapes port ${e.port}, not the metrics port`);
      }
      if ((e.path ?? "/metrics") !== "/metrics") problem(`${m}: scrapes ${e.path}, not /metrics`);
    }
  }

  return problems;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const paths = process.argv.slice(2);
  if (paths.length === 0) {
    console.error("usage: node checks.mjs PATH...  (manifest files or directories)");
    process.exitCode = 2;
  } else {
    const problems = checkManifests(loadManifests(paths));
    for (const p of problems) console.error(p);
    if (problems.length === 0) console.log("no problems");
    process.exitCode = problems.length === 0 ? 0 : 1;
  }
}
