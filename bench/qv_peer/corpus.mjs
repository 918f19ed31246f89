// Writes the request corpus of the side-by-side benchmark, the same for a given seed:
//   node corpus.mjs SEED COUNT LIST.txt... > corpus.tsv
// One request per line: type, URL, referrer (empty for a page typed or opened by itself).
// Pages of ordinary sites load their own scripts, styles and images, common CDNs and other
// third parties, and some advertising and tracking hosts and paths taken from the lists, so
// that about one request in ten is for something the lists name.
import fs from 'fs';

const [seedArg, countArg, ...listFiles] = process.argv.slice(2);
let state = Number(seedArg) >>> 0;
function random() {  // mulberry32
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (a) => a[Math.floor(random() * a.length)];
const int = (n) => Math.floor(random() * n);
const hex = (n) => Array.from({ length: n }, () => '0123456789abcdef'[int(16)]).join('');

// Hosts of ||host^ rules (with or without options) and plain path pieces of address rules.
const adHosts = [], adPaths = [];
for (const f of listFiles) {
  for (const raw of fs.readFileSync(f, 'utf8').split('\n')) {
    const line = raw.trim();
    if (!line || line[0] === '!' || line[0] === '[' || line.startsWith('@@') || /#[@?$%]?#/.test(line)) continue;
    const m = /^\|\|([a-z0-9.-]+)\^(\$.*)?$/.exec(line);
    if (m) { adHosts.push(m[1]); continue; }
    if (!line.includes('$') && !/[|^*]/.test(line) && /^[\w./?=&-]{5,40}$/.test(line) && line[0] !== '/' ) adPaths.push(line);
    else if (!line.includes('$') && !/[|^*]/.test(line) && /^\/[\w./?=&-]{4,40}$/.test(line) && !line.endsWith('/')) adPaths.push(line);
  }
}

const words = ['news', 'daily', 'tech', 'city', 'sport', 'food', 'travel', 'market', 'home', 'auto', 'music', 'film',
  'health', 'money', 'style', 'garden', 'world', 'local', 'review', 'guide', 'forum', 'blog', 'shop', 'game'];
const tlds = ['com', 'com', 'com', 'org', 'net', 'de', 'co.uk', 'fr', 'io', 'nl', 'it', 'es'];
const sites = Array.from({ length: 400 }, (_, i) => `${pick(words)}${pick(words)}${i}.${pick(tlds)}`);
const sections = ['politics', 'world', 'business', 'sport', 'culture', 'science', 'opinion', 'travel', 'recipes', 'reviews'];
const cdns = [
  () => `https://fonts.googleapis.com/css2?family=${pick(['Roboto', 'Open+Sans', 'Lato', 'Inter'])}:wght@400;700&display=swap`,
  () => `https://fonts.gstatic.com/s/${pick(['roboto', 'lato', 'inter'])}/v30/${hex(24)}.woff2`,
  () => `https://cdnjs.cloudflare.com/ajax/libs/${pick(['jquery/3.6.0/jquery.min.js', 'lodash.js/4.17.21/lodash.min.js', 'font-awesome/6.4.0/css/all.min.css'])}`,
  () => `https://cdn.jsdelivr.net/npm/${pick(['bootstrap@5.3.0/dist/js/bootstrap.bundle.min.js', 'swiper@10/swiper-bundle.min.css', 'vue@3/dist/vue.global.prod.js'])}`,
  () => `https://ajax.googleapis.com/ajax/libs/jquery/3.7.1/jquery.min.js`,
  () => `https://i.ytimg.com/vi/${hex(11)}/hqdefault.jpg`,
  () => `https://upload.wikimedia.org/wikipedia/commons/${hex(1)}/${hex(2)}/${pick(words)}_${int(999)}.jpg`,
  () => `https://images.unsplash.com/photo-${int(1e9)}-${hex(12)}?w=${pick([400, 800, 1200])}&q=80`,
];
const firstParty = [
  (s) => [`https://www.${s}/assets/js/app.${hex(8)}.js`, 'script'],
  (s) => [`https://www.${s}/assets/css/main.${hex(8)}.css`, 'stylesheet'],
  (s) => [`https://static.${s}/img/${pick(sections)}/${int(99999)}-${pick(words)}.jpg`, 'image'],
  (s) => [`https://www.${s}/wp-content/uploads/2024/${1 + int(12)}/${pick(words)}-${int(9999)}-${pick(['300x200', '1024x683', '150x150'])}.jpg`, 'image'],
  (s) => [`https://www.${s}/api/v1/${pick(['comments', 'related', 'weather', 'user'])}?id=${int(1e6)}&lang=${pick(['en', 'de', 'fr'])}`, 'xmlhttprequest'],
  (s) => [`https://img.${s}/thumbs/${hex(2)}/${hex(32)}.webp`, 'image'],
  (s) => [`https://www.${s}/favicon.ico`, 'image'],
];
const adPathTails = ['', '', 'x.gif', '?id=1234', 'show.js', 'banner.png'];
const adUrl = (host) => {
  const sub = random() < 0.3 ? pick(['www.', 'cdn.', 'static.', 'tag.', 's1.']) : '';
  const path = pick(['/pixel?id=' + int(1e6), '/ads/show.js', '/tag.js', '/collect?v=1&tid=UA-' + int(1e6), '/', '/serve/banner?size=300x250',
    '/sync?uid=' + hex(16), '/js/' + hex(6) + '.js', '/img/' + hex(8) + '.gif']);
  return [`https://${sub}${host}${path}`, path.endsWith('.js') ? 'script' : (path.includes('banner') ? 'sub_frame' : 'image')];
};

const count = Number(countArg);
const out = [];
let previousPage = '';
while (out.length < count) {
  const site = pick(sites);
  const page = `https://www.${site}/${pick(sections)}/${pick(words)}-${pick(words)}-${int(1e6)}.html`;
  out.push(['main_frame', page, random() < 0.6 ? previousPage : '']);
  previousPage = page;
  for (let n = 15 + int(40); n > 0 && out.length < count; --n) {
    const k = random();
    let url, type;
    if (k < 0.45) [url, type] = pick(firstParty)(site);
    else if (k < 0.68) { url = pick(cdns)(); type = url.endsWith('.css') || url.includes('css') ? 'stylesheet' : url.endsWith('.js') ? 'script' : url.includes('.woff') ? 'font' : 'image'; }
    else if (k < 0.90) { url = `https://${pick(['api', 'cdn', 'widgets', 'media', 'static'])}.${pick(words)}${int(3000)}.${pick(tlds)}/${pick(['v2/embed.js', 'w/box.css', 'i/' + hex(10) + '.png', 'data.json?k=' + hex(6)])}`; type = url.endsWith('.js') ? 'script' : url.endsWith('.css') ? 'stylesheet' : url.endsWith('.png') ? 'image' : 'xmlhttprequest'; }
    else if (k < 0.965 && adHosts.length) [url, type] = adUrl(pick(adHosts));
    else if (adPaths.length) { const p = pick(adPaths); url = `https://www.${site}/${p.replace(/^\//, '')}${pick(adPathTails)}`; type = 'image'; }
    else continue;
    out.push([type, url, page]);
  }
}
process.stdout.write(out.map((r) => r.join('\t')).join('\n') + '\n');
