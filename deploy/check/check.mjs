// Reads the Kubernetes manifests against the API's own schemas (kubernetes-models) and
// the CI workflow against GitHub's (action-validator), offline, then checks what no
// schema can: that the phones' pod takes its phone from JOB_COMPLETION_INDEX and that
// its failure policy never tries a phone's failed verdict again but does an
// infrastructure fault.
//
//   node deploy/check/check.mjs [FILE.yaml...]     (default: every file of the project's)
import { readFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseAllDocuments } from 'yaml';
import { ConfigMap, PersistentVolumeClaim } from 'kubernetes-models/v1';
import { Job } from 'kubernetes-models/batch/v1';
// The client's own model of every type, which keeps only the fields the API has: what
// it drops from a manifest is a field the cluster would refuse (kubectl's strict
// validation). Its models alone, not its client, which needs a newer Node.js.
import { ObjectSerializer } from '@kubernetes/client-node/dist/gen/models/ObjectSerializer.js';

const here = dirname(fileURLToPath(import.meta.url));
const project = join(here, '..', '..');
const models = {
  'v1/ConfigMap': [ConfigMap, 'V1ConfigMap'],
  'v1/PersistentVolumeClaim': [PersistentVolumeClaim, 'V1PersistentVolumeClaim'],
  'batch/v1/Job': [Job, 'V1Job'],
};

// The paths of ORIGINAL that the round trip through the client's model lost.
function unknownFields(original, kept, path = '') {
  if (original === null || typeof original !== 'object') return [];
  const out = [];
  for (const [k, v] of Object.entries(original)) {
    const at = Array.isArray(original) ? `${path}[${k}]` : `${path}.${k}`;
    if (kept === null || typeof kept !== 'object' || !(k in kept)) out.push(at);
    else out.push(...unknownFields(v, kept[k], at));
  }
  return out;
}

// Exit statuses of phone-sim that are the phone's own outcome (README: exit statuses),
// and one that is the machine's.
const PHONE_OUTCOMES = [1, 3, 4];
const MACHINE_FAULT = 69;

let failures = 0;
const fail = (file, msg) => { failures++; console.error(`${file}: ${msg}`); };

// What the pod's failure policy does with a container's exit status: the first rule
// that matches, as the Job controller applies them.
function actionFor(policy, code) {
  for (const rule of policy.rules) {
    const on = rule.onExitCodes;
    if (!on) continue;
    const listed = on.values.includes(code);
    if ((on.operator === 'In') === listed) return rule.action;
  }
  return 'Count';
}

function checkPhonesJob(file, job) {
  const spec = job.spec;
  if (spec.completionMode !== 'Indexed') return;
  const pod = spec.template.spec;
  const words = JSON.stringify(pod.containers.map((c) => [c.command, c.args]));
  if (!words.includes('JOB_COMPLETION_INDEX'))
    fail(file, `Indexed Job ${job.metadata.name} never reads JOB_COMPLETION_INDEX`);
  const policy = spec.podFailurePolicy;
  if (!policy) return fail(file, `Indexed Job ${job.metadata.name} has no podFailurePolicy`);
  for (const code of PHONE_OUTCOMES) {
    const action = actionFor(policy, code);
    if (action !== 'FailIndex' && action !== 'FailJob')
      fail(file, `exit status ${code} (the phone's outcome) is ${action}, so it is tried again`);
  }
  if (actionFor(policy, MACHINE_FAULT) !== 'Count')
    fail(file, `exit status ${MACHINE_FAULT} (the machine's fault) is not tried again`);
  if (!policy.rules.some((r) => r.action === 'Ignore' &&
                         (r.onPodConditions || []).some((c) => c.type === 'DisruptionTarget')))
    fail(file, 'an evicted or preempted pod counts as a failure');
}

function checkManifest(file) {
  const docs = parseAllDocuments(readFileSync(file, 'utf8'));
  for (const doc of docs) {
    if (doc.errors.length) { fail(file, doc.errors.map((e) => e.message).join('; ')); continue; }
    const obj = doc.toJS();
    if (!obj) continue;
    const known = models[`${obj.apiVersion}/${obj.kind}`];
    if (!known) { fail(file, `no schema here for ${obj.apiVersion} ${obj.kind}`); continue; }
    const [Model, type] = known;
    try {
      new Model(obj).validate();
    } catch (e) {
      fail(file, `${obj.kind} ${obj.metadata?.name}: ${e.message}`);
      continue;
    }
    const kept = ObjectSerializer.serialize(ObjectSerializer.deserialize(obj, type), type);
    const unknown = unknownFields(obj, kept);
    if (unknown.length) fail(file, `${obj.kind} ${obj.metadata?.name}: no such field ${unknown.join(', ')}`);
    if (obj.kind === 'Job') checkPhonesJob(file, obj);
  }
}

function checkWorkflow(file) {
  const validator = join(here, 'node_modules', '.bin', 'action-validator');
  const r = spawnSync(validator, [file], { encoding: 'utf8' });
  if (r.status !== 0) fail(file, (r.stdout + r.stderr).trim() || `action-validator exited ${r.status}`);
}

const files = process.argv.slice(2);
const manifests = files.length ? files.filter((f) => !f.includes('.github/'))
  : ['deploy/kubernetes/phones-job.yaml', 'deploy/kubernetes/report-job.yaml'].map((f) => join(project, f));
const workflows = files.length ? files.filter((f) => f.includes('.github/'))
  : [join(project, '.github/workflows/test.yml')];
for (const f of manifests) checkManifest(f);
for (const f of workflows) checkWorkflow(f);
const all = [...manifests, ...workflows].map((f) => relative(process.cwd(), f));
if (failures) {
  console.error(`${failures} problem(s)`);
  process.exit(1);
}
console.log(`read ${all.join(', ')}: no problem`);
