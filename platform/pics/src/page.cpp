// The pages, their script and style sheet.
#include "page.hpp"

#include <fmt/format.h>

namespace pics {
namespace {

// The document up to <main>: the platform's header with this service's links.
std::string head(const web::PlatformLinks& links, std::string_view title) {
  // Builds the list items in display order. A platform link with an empty setting is left out,
  // while this service's own entry is always there and marked as the current one. Addresses are
  // escaped as they are added, so nav is finished HTML by the time it is inserted below.
  std::string nav;
  if (!links.pastebox.empty())
    nav += fmt::format("<li><a href=\"{}\">Pastes</a></li>\n", html_escape(links.pastebox));
  nav += "<li><a href=\"/\" aria-current=\"true\">Pictures</a></li>\n";
  if (!links.portal.empty())
    nav += fmt::format("<li><a href=\"{}\">Bouncers</a></li>\n", html_escape(links.portal));
  // Without a portal the brand link leads to this service's own front page. The value is already
  // escaped here and must not be escaped again when it is filled in.
  std::string home = links.portal.empty() ? std::string("/") : html_escape(links.portal);
  // The placeholders take title, home and nav in that order. Callers pass the title as raw text
  // because it is escaped here. The sign-in link and the logout form both start hidden: the page
  // script reveals the link when /api/v1/me answers 401, or fills in the token and name and shows
  // the form when it succeeds. Any literal brace added to this template has to be doubled, since
  // fmt reads single ones as placeholders.
  return fmt::format(R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{} · tarnwick</title>
<link rel="icon" href="/static/tarnwick.svg" type="image/svg+xml">
<link rel="stylesheet" href="/static/tarnwick.css">
<link rel="stylesheet" href="/static/pics.css">
<script src="/static/pics.js" defer></script>
</head>
<body>
<a class="skip-link" href="#main">Skip to content</a>
<header class="platform-header">
<a class="brand" href="{}">tarnwick</a>
<nav aria-label="Services"><ul>
{}</ul></nav>
<div class="who">
<a id="sign-in" href="/login" class="button primary" hidden>Sign in</a>
<form id="logout" method="post" action="/logout" hidden>
<span>Signed in as <strong><span id="user-name"></span></strong></span>
<input type="hidden" name="csrf_token" id="logout-token">
<button type="submit">Sign out</button>
</form>
</div>
</header>
<main id="main">
)html",
                     html_escape(title), home, nav);
}

// Closes the three elements that head() leaves open, so a page is head(), its body, then this. It
// is wrapped in std::string at each use because a string and a string_view have no common
// operator+ before C++26.
constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

// Uses binary units with one decimal: 1536 gives "1.5 KB" and 2621440 gives "2.5 MB". The script's
// sizeText has the same thresholds and format, so change both together or a picture's card and its
// page will show different sizes.
std::string human_size(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// "2027-01-05T03:14:15.123456Z" as "2027-01-05 03:14 UTC".
std::string date_text(const std::string& iso) {
  // The cuts below need 16 characters. Shorter text is returned unchanged, which also keeps
  // substr(11, 5) from throwing when the text has fewer than 11.
  if (iso.size() < 16) return iso;
  // Characters 0 to 9 are the date and 11 to 15 the hour and minute; the T at 10 becomes a space
  // and the seconds are dropped. Nothing is converted, so the input has to be in UTC already for
  // the label to be true.
  return iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
}

// The four known types give views of literals, but any other type comes back as a view into the
// argument itself. The caller's string must therefore outlive the result, so don't keep the view
// after passing a temporary.
std::string_view type_name(const std::string& content_type) {
  if (content_type == "image/jpeg") return "JPEG";
  if (content_type == "image/png") return "PNG";
  if (content_type == "image/gif") return "GIF";
  if (content_type == "image/webp") return "WebP";
  return content_type;
}

}  // namespace

// Makes text fit for element content and for attribute values in either kind of quotes. One pass
// looks at each input character once, so the ampersands it writes are not escaped again. A second
// call does escape them: "&" becomes "&amp;" and then "&amp;amp;". Escape once for each layer of
// HTML the text is placed in.
std::string html_escape(std::string_view text) {
  std::string out;
  // Only a lower bound, exact when nothing needs escaping; each replacement makes the result
  // longer than the input.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and
        // come through whole.
        out += c;
    }
  }
  return out;
}

// States a limit exactly and never rounds: a unit is used only when it divides the value evenly.
// 10485760 gives "10 MB", 1572864 gives "1536 KB" and 1500 stays "1500 bytes". Megabytes are tried
// first because every multiple of a megabyte is also one of a kilobyte.
std::string size_limit_text(std::uint64_t bytes) {
  // Zero is divisible by everything, so the test for more than zero lets it fall through to "0
  // bytes".
  if (bytes > 0 && bytes % (1024 * 1024) == 0) return fmt::format("{} MB", bytes >> 20);
  if (bytes > 0 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string limits_text(const UploadLimits& limits) {
  // Megapixels are decimal, unlike the binary megabytes above. A limit that is no whole number of
  // them is written out in full: 40000000 gives "40 megapixels", 1500000 gives "1500000 pixels".
  std::string pixels = limits.max_pixels % 1'000'000 == 0
                           ? fmt::format("{} megapixels", limits.max_pixels / 1'000'000)
                           : fmt::format("{} pixels", limits.max_pixels);
  // The result is plain text; front_page escapes it before placing it in the page.
  return fmt::format("JPEG, PNG, GIF or WebP, up to {} and {} each.",
                     size_limit_text(limits.max_bytes), pixels);
}

// Holds nothing about the visitor, so the HTML depends only on the links and limits. Both sections
// start hidden; the script shows one once it knows whether someone is signed in, then loads the
// pictures through the API. The ids are its handles, so rename them in both places. The data
// attributes on the drop area pass the limits on: the script compares a file's size with
// data-max-bytes before sending it and quotes data-max-size in its messages.
std::string front_page(const web::PlatformLinks& links, const UploadLimits& limits) {
  return head(links, "Pictures") +
         fmt::format(R"html(<h1>Pictures</h1>
<p id="message" role="status"></p>
<section id="signed-out" hidden>
<p>Host pictures and share them with a link, or embed them in Markdown, HTML or BBCode.
Their metadata (location, camera) is removed when they are stored.</p>
<p><a href="/login" class="button primary">Sign in</a> to upload pictures.</p>
</section>
<section id="signed-in" hidden>
<div id="drop" data-max-bytes="{}" data-max-size="{}" data-max-pixels="{}">
<p><strong>Drop pictures here</strong> or paste one from the clipboard, or</p>
<p><label for="picker">Choose pictures</label><br>
<input id="picker" type="file" accept="image/jpeg,image/png,image/gif,image/webp" multiple aria-describedby="limits"></p>
<p class="hint" id="limits">{}</p>
</div>
<ul id="uploads" aria-label="Uploads"></ul>
<h2>Your pictures</h2>
<p id="empty" hidden>No pictures yet.</p>
<ul id="pictures"></ul>
</section>
<dialog id="delete-dialog" aria-labelledby="delete-title">
<h2 id="delete-title">Delete this picture?</h2>
<p id="delete-what"></p>
<div class="actions">
<button type="button" class="danger" id="delete-confirm">Delete picture</button>
<button type="button" id="delete-cancel">Cancel</button>
</div>
</dialog>
)html",
                     limits.max_bytes, html_escape(size_limit_text(limits.max_bytes)),
                     limits.max_pixels, html_escape(limits_text(limits))) +
         std::string(kFoot);
}

std::string picture_page(const web::PlatformLinks& links, const PictureRecord& p) {
  // title and alt stay raw text, to be escaped at each place they are used. They differ only for a
  // picture without a name: the heading is then just "Picture", while the alternative text gives
  // dimensions and upload time in the same words as the script's altText.
  const std::string title = p.original_name.value_or("Picture");
  const std::string alt = p.original_name.value_or(
      fmt::format("Picture of {}×{} pixels uploaded {}", p.width, p.height, date_text(p.created)));
  // Both paths go into the figure's attributes below without escaping, so an id must consist of
  // characters that are plain in URLs and in HTML.
  const std::string image = "/i/" + p.id;
  const std::string page = "/p/" + p.id;
  // Makes one read-only field with its copy button. Only the value is escaped, so id, label and
  // kind have to be plain literals. The id ties label, input and button together. The kind must be
  // a key of the snippets object in the script's setUpShare, which overwrites every field by that
  // key; an unknown kind would turn the field into the word "undefined".
  auto snippet = [&](std::string_view id, std::string_view label, std::string_view kind,
                     const std::string& value) {
    return fmt::format(
        R"html(<div class="field snippet"><label for="{0}">{1}</label>
<div class="copy-row"><input type="text" id="{0}" readonly data-snippet="{2}" value="{3}">
<button type="button" class="copy" data-copy="{0}" aria-label="Copy {1}">Copy</button></div></div>
)html",
        id, label, kind, html_escape(value));
  };
  // The placeholders are filled strictly by position, and many neighbours share a type, so a
  // swapped pair goes unnoticed: count along when adding one. The figure's data attributes are
  // what setUpShare builds the share links from. The width and height on the image let the browser
  // reserve its space before it loads, while the style sheet still scales it down to fit.
  std::string body = fmt::format(
      R"html(<h1 id="picture-title">{}</h1>
<figure class="picture" id="share" data-image="{}" data-page="{}" data-alt="{}" data-width="{}" data-height="{}">
<a href="{}"><img src="{}" alt="{}" width="{}" height="{}"></a>
<figcaption class="meta" id="picture-meta">{} × {} pixels · {} · {} · uploaded {}</figcaption>
</figure>
<h2>Share</h2>
)html",
      html_escape(title), image, page, html_escape(alt), p.width, p.height, image, image,
      html_escape(alt), p.width, p.height, p.width, p.height, html_escape(human_size(p.bytes)),
      html_escape(type_name(p.content_type)), html_escape(date_text(p.created)));
  // The values from here on hold bare paths, because this function doesn't know the address the
  // page is served from. The script resolves them against location.href.
  body += snippet("share-link", "Link to the picture", "image", image);
  body += snippet("share-page", "Link to this page", "page", page);
  body += snippet("share-markdown", "Markdown", "markdown", "![" + alt + "](" + image + ")");
  // The alt text is escaped twice on purpose: here for the attribute inside the snippet, and again
  // by snippet() for the field's own value. A quote in a name becomes &quot; and then &amp;quot;
  // in the page source. The browser undoes one layer, so the field shows &quot;, which is right
  // for pasting.
  body += snippet("share-html", "HTML", "html",
                  fmt::format("<img src=\"{}\" alt=\"{}\" width=\"{}\" height=\"{}\">", image,
                              html_escape(alt), p.width, p.height));
  body += snippet("share-bbcode", "BBCode", "bbcode", "[img]" + image + "[/img]");
  // Stays empty until a copy button is pressed. It is in the page from the start because screen
  // readers announce changes to an existing status element.
  body += "<p id=\"copy-status\" role=\"status\" class=\"hint\"></p>\n";
  return head(links, title) + body + std::string(kFoot);
}

std::string missing_page(const web::PlatformLinks& links) {
  // This body doesn't pass through fmt, so braces here would be literal. It has neither the share
  // figure nor the signed-in section, so the script only sets up the header and stops.
  return head(links, "No such picture") + R"html(<h1>No such picture</h1>
<p id="missing">There is no picture at this address. Its owner may have deleted it, or the
link may be mistyped.</p>
<p><a href="/">Go to the front page</a></p>
)html" + std::string(kFoot);
}

// Served as it stands, so braces are single. The classes "over" and "failed" are set by the
// script. The zero min-width on cards and copy fields lets them shrink below their content's
// natural width, so a long name wraps instead of stretching the layout.
const std::string_view kPageStyle =
    R"css(/* pics' own rules; the platform's look comes from tarnwick.css. */
#drop { border: 2px dashed var(--muted); border-radius: .5rem; padding: 1rem 1.5rem; margin: 1rem 0; }
#drop.over { background: var(--panel); border-color: var(--accent); }
#drop p { margin: .4rem 0; }
#uploads { list-style: none; padding: 0; margin: 0 0 1rem; }
#uploads li { display: flex; flex-wrap: wrap; gap: .25rem 1rem; align-items: center; padding: .25rem 0; }
#uploads progress { width: 12rem; max-width: 100%; }
#uploads .failed { color: var(--danger); }
#pictures { list-style: none; padding: 0; display: grid; gap: 1rem;
            grid-template-columns: repeat(auto-fill, minmax(15rem, 1fr)); }
#pictures li { border: 1px solid var(--line); border-radius: .5rem; padding: .5rem; background: var(--panel);
               display: flex; flex-direction: column; gap: .25rem; min-width: 0; }
#pictures img { display: block; max-width: 100%; height: auto; max-height: 16rem; object-fit: contain;
                margin: 0 auto; background: var(--bg); }
#pictures .name { font-weight: 600; overflow-wrap: anywhere; }
#pictures .actions { margin-top: auto; }
figure.picture { margin: 0 0 1rem; }
figure.picture img { display: block; max-width: 100%; height: auto; border: 1px solid var(--line); }
.copy-row { display: flex; gap: .5rem; }
.copy-row input { flex: 1 1 auto; min-width: 0; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#picture-title { overflow-wrap: anywhere; }
)css";

// start() awaits signedIn() first because that sets the token uploads and deletes send, then picks
// the page by which elements exist. Files go up one after another. A 503 is retried only when
// Retry-After is a positive number of seconds, for at most five attempts with four waits; a
// missing header reads as 0 and ends the loop. A network error also resolves the promise, with
// status 0. errorText reads the drop area, so call it on the front page only. In Markdown,
// brackets in a name get a backslash so they can't end the alt text.
const std::string_view kPageScript = R"js('use strict';
// The front page: sign-in state from /api/v1/me, uploads (picker, drop, paste) with a
// progress bar each, the cards of one's pictures, delete after a confirmation. The picture
// page: absolute share links and snippets, copy buttons. Everything from the API is put in as
// text, never as markup. The CSRF token goes in X-CSRF-Token with every upload and delete.
let csrf = '';
const $ = (id) => document.getElementById(id);
const types = ['image/jpeg', 'image/png', 'image/gif', 'image/webp'];

function say(text) { const m = $('message'); if (m) m.textContent = text; }

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

function dateText(iso) { return `${iso.slice(0, 10)} ${iso.slice(11, 16)} UTC`; }

function altText(picture) {
  return picture.name || `Picture of ${picture.width}×${picture.height} pixels uploaded ${dateText(picture.created)}`;
}

function errorText(xhrOrAnswer, body) {
  const limit = $('drop').dataset.maxSize;
  if (xhrOrAnswer.status === 413) return `it is larger than ${limit}, the most a picture may be`;
  try { return JSON.parse(body).error || `the service answered ${xhrOrAnswer.status}`; } catch {
    return `the service answered ${xhrOrAnswer.status}`;
  }
}

function card(picture) {
  const li = document.createElement('li');
  li.dataset.id = picture.id;
  const link = document.createElement('a');
  link.href = picture.page_url;
  const img = document.createElement('img');
  img.src = picture.thumbnail_url;
  img.alt = altText(picture);
  link.append(img);
  const name = document.createElement('div');
  name.className = 'name';
  name.textContent = picture.name || 'Untitled picture';
  const info = document.createElement('div');
  info.className = 'meta';
  info.textContent = `${picture.width}×${picture.height} · ${sizeText(picture.bytes)} · ` +
    `${picture.content_type.replace('image/', '').toUpperCase()} · ${dateText(picture.created)}`;
  const actions = document.createElement('div');
  actions.className = 'actions';
  const open = document.createElement('a');
  open.href = picture.page_url;
  open.className = 'button';
  open.textContent = 'Share';
  open.setAttribute('aria-label', `Share ${picture.name || 'this picture'}`);
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'delete danger';
  remove.textContent = 'Delete';
  remove.setAttribute('aria-label', `Delete ${picture.name || `picture uploaded ${dateText(picture.created)}`}`);
  remove.addEventListener('click', () => askDelete(picture, li));
  actions.append(open, remove);
  li.append(link, name, info, actions);
  return li;
}

function showEmpty() { $('empty').hidden = $('pictures').children.length > 0; }

async function load() {
  const answer = await fetch('/api/v1/pictures', { credentials: 'same-origin' });
  if (!answer.ok) { say(`Could not list your pictures: ${errorText(answer, await answer.text())}.`); return; }
  $('pictures').replaceChildren(...(await answer.json()).items.map(card));
  showEmpty();
}

// One upload with its own line and progress bar; while the service is busy (503 with
// Retry-After) it waits as asked and tries again, a few times.
function sendOnce(file, bar) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    const name = encodeURIComponent(file.name || '');
    xhr.open('POST', `/api/v1/pictures${name ? `?name=${name}` : ''}`);
    xhr.setRequestHeader('X-CSRF-Token', csrf);
    xhr.upload.addEventListener('progress', (e) => { if (e.lengthComputable) { bar.max = e.total; bar.value = e.loaded; } });
    xhr.addEventListener('load', () => resolve(xhr));
    xhr.addEventListener('error', () => resolve(xhr));
    xhr.send(file);
  });
}

async function upload(files) {
  const drop = $('drop');
  const max = Number(drop.dataset.maxBytes);
  for (const file of files) {
    const label = file.name || 'the pasted picture';
    const li = document.createElement('li');
    const text = document.createElement('span');
    text.textContent = `Uploading ${label}…`;
    const bar = document.createElement('progress');
    bar.max = 1; bar.value = 0;
    bar.setAttribute('aria-label', `Upload of ${label}`);
    li.append(text, bar);
    $('uploads').append(li);
    const fail = (why) => { bar.remove(); text.textContent = `${label} was not uploaded: ${why}.`; li.classList.add('failed'); say(text.textContent); };
    if (!types.includes(file.type)) { fail('only JPEG, PNG, GIF and WebP pictures can be uploaded'); continue; }
    if (file.size > max) { fail(`it is ${sizeText(file.size)}, and a picture may be at most ${drop.dataset.maxSize}`); continue; }
    let xhr;
    for (let attempt = 1; ; attempt++) {
      xhr = await sendOnce(file, bar);
      const wait = Number(xhr.getResponseHeader('Retry-After'));
      if (xhr.status !== 503 || !(wait > 0) || attempt === 5) break;
      text.textContent = `${label}: the service is busy; trying again in ${wait} s…`;
      await new Promise((r) => setTimeout(r, wait * 1000));
    }
    if (xhr.status !== 201) { fail(xhr.status === 0 ? 'the connection failed' : errorText(xhr, xhr.responseText)); continue; }
    $('pictures').prepend(card(JSON.parse(xhr.responseText)));
    showEmpty();
    li.remove();
    say(`Uploaded ${label}.`);
  }
}

let pending = null;
function askDelete(picture, li) {
  pending = { picture, li };
  $('delete-what').textContent = `“${picture.name || `The picture uploaded ${dateText(picture.created)}`}” ` +
    'will be gone for good, and its links and embeds will stop working.';
  $('delete-dialog').showModal();
  $('delete-cancel').focus();
}

async function confirmDelete() {
  $('delete-dialog').close();
  if (!pending) return;
  const { picture, li } = pending;
  pending = null;
  const answer = await fetch(`/api/v1/pictures/${encodeURIComponent(picture.id)}`, {
    method: 'DELETE', credentials: 'same-origin', headers: { 'X-CSRF-Token': csrf },
  });
  if (answer.status !== 204) { say(`Could not delete: ${errorText(answer, await answer.text())}.`); return; }
  li.remove();
  showEmpty();
  say('Deleted.');
}

async function signedIn() {
  const answer = await fetch('/api/v1/me', { credentials: 'same-origin' });
  if (answer.status === 401) { $('sign-in').hidden = false; return null; }
  if (!answer.ok) { say('Could not load your account; please try again shortly.'); return null; }
  const me = await answer.json();
  csrf = me.csrf_token;
  $('logout-token').value = csrf;
  $('user-name').textContent = me.display_name || me.email || me.sub;
  $('logout').hidden = false;
  return me;
}

function setUpFront() {
  $('picker').addEventListener('change', async (e) => { await upload([...e.target.files]); e.target.value = ''; });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => { e.preventDefault(); drop.classList.remove('over'); upload([...e.dataTransfer.files]); });
  document.addEventListener('paste', (e) => {
    const files = [...(e.clipboardData ? e.clipboardData.files : [])];
    if (files.length) { e.preventDefault(); upload(files); }
  });
  $('delete-confirm').addEventListener('click', confirmDelete);
  $('delete-cancel').addEventListener('click', () => { pending = null; $('delete-dialog').close(); });
}

// The share fields hold paths; with the page's own address they become whole links.
function setUpShare() {
  const share = $('share');
  const image = new URL(share.dataset.image, location.href).href;
  const page = new URL(share.dataset.page, location.href).href;
  const alt = share.dataset.alt;
  const attr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
  const snippets = {
    image, page,
    markdown: `![${alt.replace(/[[\]\\]/g, '\\$&')}](${image})`,
    html: `<img src="${attr(image)}" alt="${attr(alt)}" width="${share.dataset.width}" height="${share.dataset.height}">`,
    bbcode: `[url=${page}][img]${image}[/img][/url]`,
  };
  for (const input of document.querySelectorAll('input[data-snippet]')) input.value = snippets[input.dataset.snippet];
  for (const button of document.querySelectorAll('button[data-copy]')) {
    button.addEventListener('click', async () => {
      const input = $(button.dataset.copy);
      try {
        await navigator.clipboard.writeText(input.value);
        $('copy-status').textContent = 'Copied.';
      } catch {
        input.select();
        $('copy-status').textContent = 'Selected: copy it with your keyboard.';
      }
    });
  }
}

async function start() {
  const me = await signedIn();
  if ($('share')) { setUpShare(); return; }
  if (!$('signed-in')) return;
  if (!me) { $('signed-out').hidden = false; return; }
  $('signed-in').hidden = false;
  setUpFront();
  await load();
}

document.addEventListener('DOMContentLoaded', start);
)js";

}  // namespace pics
