// The peer engine's side of the side-by-side benchmark (@ghostery/adblocker, installed by
// bench/qv_peer_bench.sh, used as it ships): builds the engine from the lists' text (network
// filters only: element hiding is not what is compared) and decides the corpus.
//   node peer.mjs --corpus FILE [--repeat N] [--decisions OUT] [--no-rules] LIST.txt...
// Prints one JSON object like qv_list_bench's. --decisions writes, per request, whether the
// peer blocks it and the list lines of its deciding filter and exception (from an engine
// built with the peer's debug option, outside the timed runs).
import fs from 'fs';
import { createRequire } from 'module';

const args = process.argv.slice(2);
let corpusPath = '', decisionsPath = '', repeat = 1, noRules = false;
const lists = [];
for (let i = 0; i < args.length; ++i) {
  if (args[i] === '--corpus') corpusPath = args[++i];
  else if (args[i] === '--decisions') decisionsPath = args[++i];
  else if (args[i] === '--repeat') repeat = Math.max(1, Number(args[++i]));
  else if (args[i] === '--no-rules') noRules = true;
  else lists.push(args[i]);
}
const require = createRequire(process.env.QV_PEER_DIR + '/');
const { FiltersEngine, Request } = require('@ghostery/adblocker');
const version = JSON.parse(fs.readFileSync(process.env.QV_PEER_DIR + '/node_modules/@ghostery/adblocker/package.json', 'utf8')).version;

const corpus = fs.readFileSync(corpusPath, 'utf8').split('\n').filter((l) => l).map((l) => {
  const [type, url, referrer] = l.split('\t');
  return { type, url, referrer };
});
const now = () => Number(process.hrtime.bigint());
const build = (debug) => {
  const text = noRules ? '' : lists.map((f) => fs.readFileSync(f, 'utf8')).join('\n');
  return FiltersEngine.parse(text, { loadCosmeticFilters: false, loadNetworkFilters: true, debug });
};
const loads = [];
let engine;
for (let r = 0; r < repeat; ++r) {
  engine = null;
  if (global.gc) global.gc();
  const t0 = now();
  engine = build(false);
  loads.push((now() - t0) / 1e6);
}
const decide = (q) => engine.match(Request.fromRawDetails({ url: q.url, sourceUrl: q.referrer || undefined, type: q.type }));
for (const q of corpus) decide(q);  // warm-up, as for Quorvantic
const ns = new Float64Array(corpus.length);
let blocked = 0;
for (let i = 0; i < corpus.length; ++i) {
  const t0 = now();
  const r = decide(corpus[i]);
  ns[i] = now() - t0;
  if (r.match) ++blocked;
}
ns.sort();
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const at = (p) => ns[Math.min(ns.length - 1, Math.round(p * (ns.length - 1)))];
const mean = ns.reduce((a, b) => a + b, 0) / Math.max(1, ns.length);
const maxrss = process.resourceUsage().maxRSS;
if (decisionsPath) {
  const debugEngine = build(true);
  const out = corpus.map((q, i) => {
    const r = debugEngine.match(Request.fromRawDetails({ url: q.url, sourceUrl: q.referrer || undefined, type: q.type }));
    return `${i}\t${r.match ? 1 : 0}\t${r.filter ? r.filter.rawLine : ''}\t${r.exception ? r.exception.rawLine : ''}`;
  });
  fs.writeFileSync(decisionsPath, out.join('\n') + '\n');
}
console.log(JSON.stringify({ engine: `@ghostery/adblocker ${version}`, requests: corpus.length, blocked,
  load_ms: Number(median(loads).toFixed(1)), load_runs: loads.length,
  decision_ns: { median: Math.round(at(0.5)), p99: Math.round(at(0.99)), mean: Math.round(mean), max: Math.round(ns[ns.length - 1]) },
  maxrss_kb: maxrss }));
