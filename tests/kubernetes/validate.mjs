#!/usr/bin/env node
// Checks Kubernetes manifests against the API schemas that kubernetes-models ships, without a
// cluster or a network. Usage: node validate.mjs PATH... (files, or directories searched for
// *.yaml and *.yml other than kustomization.yaml). Prints one line per object; exits 1 if any
// file fails to parse or any object is invalid or of a kind that has no schema here, 2 on a usage
// error.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { parseAllDocuments } from "yaml";

// The API versions checked here, by the package that has their schemas. Anything else is an
// error rather than a pass: an object nobody checked must not look valid. kubernetes-models also
// ships the beta versions that Kubernetes has since stopped serving (apps/v1beta2,
// policy/v1beta1, autoscaling/v2beta2, ...); they are left out on purpose, as a current cluster
// refuses them.
const packageOf = new Map([
  ["v1", "kubernetes-models"],
  ["apps/v1", "kubernetes-models"],
  ["autoscaling/v1", "kubernetes-models"],
  ["autoscaling/v2", "kubernetes-models"],
  ["batch/v1", "kubernetes-models"],
  ["policy/v1", "kubernetes-models"],
  ["networking.k8s.io/v1", "kubernetes-models"],
  ["rbac.authorization.k8s.io/v1", "kubernetes-models"],
  ["monitoring.coreos.com/v1", "@kubernetes-models/prometheus-operator"],
]);

const kindPattern = /^[A-Z][A-Za-z0-9]*$/;

export const isKustomization = (name) => /^kustomization\.ya?ml$/i.test(name);

export function manifestFiles(paths) {
  const files = [];
  for (const path of paths) {
    if (statSync(path).isDirectory()) {
      const entries = readdirSync(path, { withFileTypes: true })
        .sort((a, b) => a.name.localeCompare(b.name));
      // A kustomization is no object of the cluster but the recipe for a set of them; what it
      // renders is checked instead (manifests.test.mjs, with kubectl kustomize).
      files.push(...manifestFiles(entries
        .filter((e) => e.isDirectory() || (/\.ya?ml$/.test(e.name) && !isKustomization(e.name)))
        .map((e) => join(path, e.name))));
    } else {
      files.push(path);
    }
  }
  return files;
}

// Kubernetes reads manifests as YAML 1.1 (yes/no/on/off are booleans, 0755 is octal); parsing
// them the same way keeps a value that the API server would see as a boolean from passing here
// as a string.
export function parseManifests(file) {
  const text = readFileSync(file, "utf8");
  const objects = [];
  const errors = [];
  for (const doc of parseAllDocuments(text, { version: "1.1", prettyErrors: true })) {
    if (doc.errors.length > 0) {
      for (const e of doc.errors) {
        const message = e.message.split("\n")[0].replace(/:$/, "");
        errors.push({ line: e.linePos?.[0]?.line ?? 0, message });
      }
      continue;
    }
    if (doc.contents === null) continue; // a document of comments only
    const line = doc.contents.range ? lineOf(text, doc.contents.range[0]) : 1;
    objects.push({ file, line, value: doc.toJS() });
  }
  return { objects, errors };
}

function lineOf(text, offset) {
  let line = 1;
  for (let i = 0; i < offset; i++) if (text.charCodeAt(i) === 10) line++;
  return line;
}

async function modelFor(apiVersion, kind) {
  const pkg = packageOf.get(apiVersion);
  if (pkg === undefined || typeof kind !== "string" || !kindPattern.test(kind)) return null;
  let mod;
  try {
    mod = await import(`${pkg}/${apiVersion}/${kind}`);
  } catch (e) {
    if (e.code === "ERR_MODULE_NOT_FOUND" || e.code === "ERR_PACKAGE_PATH_NOT_EXPORTED") return null;
    throw e;
  }
  const model = mod[kind];
  // The export must be that very kind: a helper type of the same module path (ObjectMeta, say)
  // has no apiVersion and is no resource.
  return model && model.apiVersion === apiVersion && model.kind === kind ? model : null;
}

function describeErrors(errors) {
  const lines = new Set();
  for (const e of errors ?? []) {
    const where = e.instancePath === "" ? "/" : e.instancePath;
    let what = e.message ?? e.keyword;
    if (e.keyword === "enum" && e.params?.allowedValues) what += ` (${e.params.allowedValues.join(", ")})`;
    lines.add(`${where} ${what}`);
  }
  return [...lines];
}

// Returns one entry per object: { file, line, id, problems } where an empty problems list means
// valid; parse errors come back as entries without an object.
export async function validateFiles(files) {
  const results = [];
  for (const file of files) {
    const { objects, errors } = parseManifests(file);
    for (const { line, message } of errors) {
      results.push({ file, line, id: "(unparsed)", problems: [`YAML: ${message}`] });
    }
    for (const { line, value } of objects) {
      const id = `${value?.apiVersion} ${value?.kind} ${value?.metadata?.name ?? "(no name)"}`;
      const problems = [];
      if (value === null || typeof value !== "object" || Array.isArray(value)) {
        results.push({ file, line, id: "(not an object)", problems: ["a manifest must be a mapping"] });
        continue;
      }
      if (typeof value.metadata?.name !== "string" || value.metadata.name === "") {
        problems.push("/metadata/name must be a non-empty string");
      }
      const model = await modelFor(value.apiVersion, value.kind);
      if (model === null) {
        problems.push(`no schema for apiVersion ${JSON.stringify(value.apiVersion)} kind ` +
          `${JSON.stringify(value.kind)}`);
      } else {
        try {
          new model(value).validate();
        } catch (e) {
          if (!Array.isArray(e.errors)) throw e;
          problems.push(...describeErrors(e.errors));
          if (problems.length === 0) problems.push(e.message);
        }
      }
      results.push({ file, line, id, problems });
    }
  }
  return results;
}

async function main(args) {
  if (args.length === 0 || args.includes("--help")) {
    console.error("usage: node validate.mjs PATH...  (manifest files or directories)");
    return 2;
  }
  let files;
  try {
    files = manifestFiles(args);
  } catch (e) {
    console.error(`validate.mjs: ${e.message}`);
    return 1;
  }
  if (files.length === 0) {
    console.error(`validate.mjs: no *.yaml or *.yml file under ${args.join(" ")}`);
    return 1;
  }
  let failed = 0;
  for (const { file, line, id, problems } of await validateFiles(files)) {
    if (problems.length === 0) {
      console.log(`${file}:${line}: ${id}: valid`);
    } else {
      failed++;
      for (const p of problems) console.error(`${file}:${line}: ${id}: invalid: ${p}`);
    }
  }
  return failed === 0 ? 0 : 1;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  process.exitCode = await main(process.argv.slice(2));
}
