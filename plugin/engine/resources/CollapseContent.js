// Quorvantic: collapses the page elements whose resources the filter refuses, so a refused
// load leaves no empty box behind. The plug-in fills in the three values below before the
// script runs in a finished page: the block and allow rules and whether images of
// advertisement sizes are collapsed too.
//
// An element is refused when its address matches a block rule's pattern and no allow rule's,
// each pattern read as a regular expression without regard to case. The rules come as a
// lookup built once per change of the rules, so that the page need not test every pattern:
//   hosts    the importer's host rules (host anchor, host, separator), sorted, one per line:
//            such a pattern matches exactly when one of the address's host-anchor places holds
//            that host up to the first separator character;
//   lead     patterns that start the same way and go on, by that host;
//   tokens   patterns by one whole token (letters and digits) they hold;
//   always   the others, tested on every address;
//   patterns the patterns' text, compiled on first use.
(function () {
  var block = ${BLOCK_LOOKUP};
  var allow = ${ALLOW_LOOKUP};
  var collapseAdSizedImages = ${COLLAPSE_AD_SIZED_IMAGES};

  function isAlnum(c) { return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122); }
  // What the separator group [^\w%.\x80-\xff-] takes.
  function isSeparator(c) { return !(isAlnum(c) || c === 95 || c === 37 || c === 46 || c === 45 || (c >= 0x80 && c <= 0xff)); }
  function lowerAscii(s) { return s.replace(/[A-Z]+/g, function (m) { return m.toLowerCase(); }); }
  function own(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }

  // The text from each place the host anchor ^[\w.+-]+:\/\/([^\/?#]*[.@])? allows up to the
  // first separator character: the only host a host rule can match there.
  function hostKeys(url) {
    var n = url.length, c = 0, keys = [];
    while (c < n) {
      var k = url.charCodeAt(c);
      if (isAlnum(k) || k === 95 || k === 46 || k === 43 || k === 45) c++; else break;
    }
    if (c === 0 || url.substr(c, 3) !== '://') return keys;
    var starts = [c + 3];
    for (var i = c + 3; i < n; i++) {
      var ch = url.charCodeAt(i);
      if (ch === 47 || ch === 63 || ch === 35) break;
      if (ch === 46 || ch === 64) starts.push(i + 1);
    }
    for (var j = 0; j < starts.length; j++) {
      var p = starts[j], q = p;
      while (q < n && !isSeparator(url.charCodeAt(q))) q++;
      var key = url.substring(p, q);
      // A host is made of these; a text with any other character is no host of the list.
      if (q > p && /^[A-Za-z0-9._%-]+$/.test(key)) keys.push(lowerAscii(key));
    }
    return keys;
  }

  function prepare(side) {
    if (!side.hostList) {
      side.hostList = side.hosts ? side.hosts.split('\n') : [];
      side.compiled = [];
    }
    return side;
  }
  function hasHost(side, key) {
    var list = side.hostList, lo = 0, hi = list.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (list[mid] < key) lo = mid + 1; else hi = mid;
    }
    return lo < list.length && list[lo] === key;
  }
  function test(side, i, url) {
    var re = side.compiled[i];
    if (re === undefined) {
      try { re = new RegExp(side.patterns[i], 'i'); } catch (e) { re = null; }
      side.compiled[i] = re;
    }
    return !!re && re.test(url);
  }
  function testAll(side, list, url) {
    for (var i = 0; i < list.length; i++) if (test(side, list[i], url)) return true;
    return false;
  }
  function matchesAny(side, url) {
    prepare(side);
    var keys = hostKeys(url);
    for (var k = 0; k < keys.length; k++) {
      if (hasHost(side, keys[k])) return true;
      if (own(side.lead, keys[k]) && testAll(side, side.lead[keys[k]], url)) return true;
    }
    var tokens = url.match(/[A-Za-z0-9]+/g) || [];
    for (var t = 0; t < tokens.length; t++) {
      var token = lowerAscii(tokens[t]);
      if (own(side.tokens, token) && testAll(side, side.tokens[token], url)) return true;
    }
    return testAll(side, side.always, url);
  }
  var decided = Object.create(null);
  function refused(url) {
    if (!url) return false;
    if (!(url in decided)) decided[url] = matchesAny(block, url) && !matchesAny(allow, url);
    return decided[url];
  }

  // Common advertisement sizes (width x height, in CSS pixels).
  var adSizes = {
    '468x60': 1, '728x90': 1, '120x600': 1, '160x600': 1, '300x250': 1, '336x280': 1,
    '250x250': 1, '234x60': 1, '125x125': 1, '120x240': 1, '180x150': 1, '300x600': 1,
    '320x50': 1, '970x90': 1, '970x250': 1, '88x31': 1, '120x60': 1, '120x90': 1,
    '300x100': 1, '240x400': 1, '300x50': 1, '200x200': 1
  };
  function adSized(el) {
    var w = el.getAttribute('width') || el.width || el.naturalWidth;
    var h = el.getAttribute('height') || el.height || el.naturalHeight;
    return !!adSizes[parseInt(w, 10) + 'x' + parseInt(h, 10)];
  }

  function resourceUrl(el) {
    var tag = el.tagName.toLowerCase();
    if (tag === 'object') return el.data || el.getAttribute('data') || '';
    return el.src || el.getAttribute('src') || '';
  }

  function collapse(el) {
    if (el.getAttribute('data-quorvantic-collapsed')) return;
    el.setAttribute('data-quorvantic-collapsed', '1');
    el.style.setProperty('display', 'none', 'important');
  }

  var selector = 'img, iframe, frame, embed, object, input[type="image"]';
  function sweep(root) {
    if (!root || !root.querySelectorAll) return;
    var els = root.querySelectorAll(selector);
    var list = Array.prototype.slice.call(els);
    if (root.matches && root.matches(selector)) list.push(root);
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      if (refused(resourceUrl(el))) {
        collapse(el);
      } else if (collapseAdSizedImages && el.tagName.toLowerCase() === 'img' && adSized(el)) {
        collapse(el);
      }
    }
  }

  sweep(document);

  // Elements a page adds later (ad slots filled by script) are swept as they arrive.
  if (!window.__quorvanticObserver && window.MutationObserver && document.documentElement) {
    window.__quorvanticObserver = new MutationObserver(function (mutations) {
      for (var i = 0; i < mutations.length; i++) {
        var added = mutations[i].addedNodes;
        for (var j = 0; j < added.length; j++) {
          if (added[j].nodeType === 1) sweep(added[j]);
        }
      }
    });
    window.__quorvanticObserver.observe(document.documentElement, { childList: true, subtree: true });
  }
  return true;
})();
