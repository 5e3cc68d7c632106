'use strict';
// pastebox's pages: the form's size counter and check, highlighting with the library the
// service serves itself, line numbers with links to a line or a range, copy buttons and the
// delete dialog. Every page works without it; it only adds.
(() => {
  const $ = (id) => document.getElementById(id);
  const utf8 = new TextEncoder();

  function sizeText(bytes) {
    return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
  }

  // The creation form: bytes counted as the server counts them (UTF-8, line breaks as CRLF,
  // which browsers send), and a paste over the plan's size stopped before it is sent.
  // The expiry as a date before the paste is made.
  function setUpExpiry() {
    const select = $('expires');
    const when = $('expires-when');
    if (!select || !when) return;
    const update = () => {
      const seconds = Number(select.value);
      if (!(seconds > 0)) { when.textContent = 'This paste will be kept until you delete it.'; return; }
      const at = new Date(Date.now() + seconds * 1000).toISOString();
      when.textContent = `This paste will be deleted around ${at.slice(0, 10)} ${at.slice(11, 16)} UTC.`;
    };
    select.addEventListener('change', update);
    update();
  }

  function setUpForm() {
    setUpExpiry();
    const form = $('create-form');
    if (!form || !form.dataset.maxBytes) return;
    const max = Number(form.dataset.maxBytes);
    const text = $('content');
    const count = $('size-count');
    const error = $('form-error');
    const bytes = () => utf8.encode(text.value.replace(/\r?\n/g, '\r\n')).length;
    let pending = 0;
    const update = () => {
      pending = 0;
      const n = bytes();
      count.textContent = n > 0 ? `This text: ${sizeText(n)}.` : '';
      count.classList.toggle('status-bad', n > max);
    };
    text.addEventListener('input', () => { if (!pending) pending = setTimeout(update, 150); });
    update();
    form.addEventListener('submit', (event) => {
      const n = bytes();
      if (n <= max) return;
      event.preventDefault();
      error.textContent = `This paste has ${sizeText(n)}; your plan allows up to ` +
        `${form.dataset.maxSize}. Shorten it or split it into several pastes.`;
      error.hidden = false;
      text.focus();
    });
  }

  // "#L12" or "#L12-L20" (either order) as a range of lines within 1..count.
  function parseRange(hash, count) {
    const m = /^#L(\d+)(?:-L?(\d+))?$/.exec(hash);
    if (!m) return null;
    let first = Number(m[1]);
    let last = m[2] ? Number(m[2]) : first;
    if (first > last) [first, last] = [last, first];
    if (first < 1 || last > count) return null;
    return { first, last };
  }

  function setUpCode() {
    const code = $('code');
    const pre = $('paste-content');
    if (!code || !pre) return;
    const text = pre.textContent;
    // Long lines scroll sideways: keyboard users reach the scrolling box too.
    pre.tabIndex = 0;
    pre.setAttribute('role', 'region');
    pre.setAttribute('aria-label', 'Text of the paste');
    const language = code.dataset.highlighter;
    // Very large pastes stay plain: the highlighter would hold the page up for seconds.
    if (language && window.hljs && hljs.getLanguage(language) && text.length <= 200000) {
      pre.innerHTML = hljs.highlight(language, text, true).value;
      pre.classList.add('hljs');
    }
    let count = text.split('\n').length;
    if (text.endsWith('\n')) count -= 1;
    count = Math.max(count, 1);
    const gutter = $('gutter');
    const numbers = document.createDocumentFragment();
    for (let i = 1; i <= count; i++) {
      const a = document.createElement('a');
      a.id = `L${i}`;
      a.href = `#L${i}`;
      a.textContent = String(i);
      a.setAttribute('aria-label', `Line ${i}`);
      numbers.append(a, '\n');
    }
    gutter.append(numbers);
    gutter.hidden = false;

    const mark = $('line-mark');
    let anchor = null;
    const show = (range, scroll) => {
      for (const old of gutter.querySelectorAll('a.marked')) old.classList.remove('marked');
      if (!range) { mark.hidden = true; return; }
      const style = getComputedStyle(pre);
      const lineHeight = parseFloat(style.lineHeight);
      const top = pre.offsetTop + parseFloat(style.paddingTop) + (range.first - 1) * lineHeight;
      mark.style.top = `${top}px`;
      mark.style.height = `${(range.last - range.first + 1) * lineHeight}px`;
      mark.hidden = false;
      for (let i = range.first; i <= range.last; i++) $(`L${i}`).classList.add('marked');
      if (scroll) mark.scrollIntoView({ block: range.first === range.last ? 'center' : 'start' });
    };
    gutter.addEventListener('click', (event) => {
      const a = event.target.closest('a');
      if (!a) return;
      event.preventDefault();
      const line = Number(a.textContent);
      let range = { first: line, last: line };
      if (event.shiftKey && anchor) range = { first: Math.min(anchor, line), last: Math.max(anchor, line) };
      else anchor = line;
      const hash = range.first === range.last ? `#L${range.first}` : `#L${range.first}-L${range.last}`;
      history.replaceState(null, '', hash);
      show(range, false);
    });
    const fromHash = () => {
      const range = parseRange(location.hash, count);
      if (range) anchor = range.first;
      show(range, true);
    };
    window.addEventListener('hashchange', fromHash);
    fromHash();

    setUpCopy($('copy'), () => text, 'Text copied.');
    setUpCopy($('copy-link'), () => location.href, 'Link copied.');
  }

  function setUpCopy(button, value, done) {
    if (!button) return;
    const status = $('copy-status');
    button.hidden = false;
    button.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(value());
        status.textContent = done;
      } catch {
        status.textContent = 'Copying is not allowed here; use Raw and copy from there.';
      }
    });
  }

  // The owner's delete asks first, in a dialog; without scripts the link leads to a page
  // that asks the same.
  function setUpDelete() {
    const link = $('delete');
    const dialog = $('delete-dialog');
    if (!link || !dialog || typeof dialog.showModal !== 'function') return;
    link.addEventListener('click', (event) => {
      event.preventDefault();
      dialog.showModal();
      $('delete-cancel').focus();
    });
    $('delete-cancel').addEventListener('click', () => dialog.close());
  }

  document.addEventListener('DOMContentLoaded', () => {
    setUpForm();
    setUpCode();
    setUpDelete();
  });
})();
