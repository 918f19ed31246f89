// Compares the two engines' decisions on the corpus:
//   node compare.mjs CORPUS QUORVANTIC_DECISIONS PEER_DECISIONS CONVERTED_LINES
// A request counts when every rule that decided it, on either side, is a list line that
// quorvantic-import converted; the requests where the two disagree are listed with the rules
// and a cause. Requests decided by lines that were not converted are only counted by reason.
import fs from 'fs';

const [corpusPath, ourPath, peerPath, convertedPath] = process.argv.slice(2);
const rows = (p) => fs.readFileSync(p, 'utf8').split('\n').filter((l) => l).map((l) => l.split('\t'));
const corpus = rows(corpusPath);
const ours = rows(ourPath), peer = rows(peerPath);
const converted = new Set(fs.readFileSync(convertedPath, 'utf8').split('\n'));
let counted = 0, agree = 0;
const disagreements = [];
const notCounted = {};
for (let i = 0; i < corpus.length; ++i) {
  const [type, url] = corpus[i];
  const [, ob, oBlock, oAllow] = ours[i];
  const [, pb, pFilter, pException] = peer[i];
  const deciding = [oBlock, oAllow, pFilter, pException].filter((x) => x);
  const unconverted = deciding.filter((x) => !converted.has(x));
  if (unconverted.length) {
    if (ob !== pb) {
      const own = unconverted.find((x) => x.startsWith('(own rule) '));
      const why = own ? `Quorvantic's own (factory) rule ${own.slice(11)}`
        : /\$[\w~-]/.test(unconverted[0]) ? 'the peer applied a rule with options, which is not imported'
        : 'a rule that was not imported';
      notCounted[why] = (notCounted[why] || 0) + 1;
    }
    continue;
  }
  ++counted;
  if (ob === pb) { ++agree; continue; }
  let cause = 'unexplained';
  if (type === 'main_frame' && pb === '0' && pFilter === '')
    cause = 'a page load: the peer applies rules without $document only to sub-resources; Quorvantic filters page loads too';
  disagreements.push({ i, type, url, quorvantic: ob === '1' ? 'blocked' : 'allowed', peer: pb === '1' ? 'blocked' : 'allowed',
    quorvantic_rules: [oBlock, oAllow].filter((x) => x), peer_rules: [pFilter, pException].filter((x) => x), cause });
}
const causes = {};
for (const d of disagreements) causes[d.cause] = (causes[d.cause] || 0) + 1;
console.log(JSON.stringify({ requests: corpus.length, counted, agree, disagree: disagreements.length, causes,
  differing_on_rules_not_imported: notCounted, disagreements }, null, 1));
