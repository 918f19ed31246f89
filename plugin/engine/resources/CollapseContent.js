// Quorvantic: collapses the page elements whose resources the filter refuses, so a refused
// load leaves no empty box behind. The plug-in fills in the three values below before the
// script runs in a finished page: the block and allow patterns (regular-expression literals)
// and whether images of advertisement sizes are collapsed too.
(function () {
  var blockPatterns = [${BLOCK_PATTERNS}];
  var allowPatterns = [${ALLOW_PATTERNS}];
  var collapseAdSizedImages = ${COLLAPSE_AD_SIZED_IMAGES};

  // The filter matches without regard to case; so does the page script.
  function caseless(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) {
      try { out.push(new RegExp(list[i].source, 'i')); } catch (e) { out.push(list[i]); }
    }
    return out;
  }
  var block = caseless(blockPatterns);
  var allow = caseless(allowPatterns);

  function matchesAny(list, url) {
    for (var i = 0; i < list.length; i++) {
      if (list[i].test(url)) return true;
    }
    return false;
  }
  function refused(url) {
    return !!url && matchesAny(block, url) && !matchesAny(allow, url);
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
