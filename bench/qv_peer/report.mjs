// The side-by-side table from the runs' JSON lines (bench/qv_peer_bench.sh):
//   node report.mjs OURS.jsonl PEER.jsonl OURS_NORULES.jsonl PEER_NORULES.jsonl COMPARE.json
import fs from 'fs';

const [oursPath, peerPath, oursEmptyPath, peerEmptyPath, comparePath] = process.argv.slice(2);
const lines = (p) => fs.readFileSync(p, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ours = lines(oursPath), peer = lines(peerPath), oursEmpty = lines(oursEmptyPath), peerEmpty = lines(peerEmptyPath);
const cmp = JSON.parse(fs.readFileSync(comparePath, 'utf8'));
const m = (runs, f) => median(runs.map(f));
const mem = (runs, empty) => (m(runs, (r) => r.maxrss_kb) - m(empty, (r) => r.maxrss_kb)) / 1024;
const row = (name, a, b) => `| ${name} | ${a} | ${b} |`;
const us = (ns) => (ns / 1000).toFixed(2);
const out = [
  `${ours.length} runs of each engine, alternating; each figure is the median of the runs.`,
  '',
  row('', 'Quorvantic', peer[0].engine),
  '|---|---|---|',
  row('load time, ms', m(ours, (r) => r.load_ms).toFixed(0), m(peer, (r) => r.load_ms).toFixed(0)),
  row('decision, median, µs', us(m(ours, (r) => r.decision_ns.median)), us(m(peer, (r) => r.decision_ns.median))),
  row('decision, p99, µs', us(m(ours, (r) => r.decision_ns.p99)), us(m(peer, (r) => r.decision_ns.p99))),
  row('decision, mean, µs', us(m(ours, (r) => r.decision_ns.mean)), us(m(peer, (r) => r.decision_ns.mean))),
  row('decision alone (URL objects made before), median / p99, µs',
    `${us(m(ours, (r) => r.decision_only_ns.median))} / ${us(m(ours, (r) => r.decision_only_ns.p99))}`, '—'),
  row('memory: max RSS over a no-rule run, MB', mem(ours, oursEmpty).toFixed(1), mem(peer, peerEmpty).toFixed(1)),
  row('requests blocked', `${ours[0].blocked} of ${ours[0].requests}`, `${peer[0].blocked} of ${peer[0].requests}`),
  '',
  `Quorvantic's load, by part (ms): ` + Object.entries(ours[0].load_parts_ms).map(([k]) => `${k} ${m(ours, (r) => r.load_parts_ms[k]).toFixed(1)}`).join(', ') +
    `; ${ours[0].rules} rules.`,
  `Disagreements among the ${cmp.counted} requests whose deciding rules were all converted: ${cmp.disagree}` +
    (cmp.disagree ? ' (' + Object.entries(cmp.causes).map(([c, n]) => `${n}: ${c}`).join('; ') + ')' : '') + '.',
  `Requests decided differently through rules that were not imported: ` +
    (Object.entries(cmp.differing_on_rules_not_imported).map(([c, n]) => `${n} (${c})`).join(', ') || 'none') + '.',
];
console.log(out.join('\n'));
