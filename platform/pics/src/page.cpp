// The page and its script. The script reads the CSRF token from /api/v1/me and sends it in
// X-CSRF-Token with every upload and delete.
#include "page.hpp"

namespace pics {

const std::string_view kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>pics</title>
<link rel="stylesheet" href="/static/pics.css">
<script src="/static/pics.js" defer></script>
</head>
<body>
<h1>pics</h1>
<p id="message" role="status"></p>
<section id="signed-out" hidden>
  <p><a id="sign-in" href="/login">Sign in</a> to upload pictures.</p>
</section>
<section id="signed-in" hidden>
  <form id="logout" method="post" action="/logout">
    Signed in as <span id="user-name"></span>.
    <input type="hidden" name="csrf_token" id="logout-token">
    <button type="submit">Sign out</button>
  </form>
  <div id="drop">Drop pictures here or
    <label>choose files <input id="picker" type="file" accept="image/jpeg,image/png,image/gif,image/webp" multiple></label>
  </div>
  <ul id="pictures"></ul>
</section>
</body>
</html>
)html";

const std::string_view kPageStyle =
    R"css(body { font-family: sans-serif; margin: 2rem auto; max-width: 60rem; padding: 0 1rem; }
#drop { border: 2px dashed #888; padding: 2rem; text-align: center; margin: 1rem 0; }
#drop.over { background: #eef; }
#pictures { list-style: none; padding: 0; display: flex; flex-wrap: wrap; gap: 1rem; }
#pictures li { border: 1px solid #ccc; padding: .5rem; width: 260px; }
#pictures img { display: block; max-width: 256px; max-height: 256px; }
[hidden] { display: none !important; }
)css";

const std::string_view kPageScript = R"js('use strict';
let csrf = '';
const $ = (id) => document.getElementById(id);

function say(text) { $('message').textContent = text; }

async function errorText(answer) {
  try { return (await answer.json()).error || answer.statusText; } catch { return answer.statusText; }
}

function show(picture) {
  const li = document.createElement('li');
  li.dataset.id = picture.id;
  const link = document.createElement('a');
  link.href = picture.url;
  const img = document.createElement('img');
  img.src = picture.thumbnail_url;
  img.alt = `picture ${picture.width}×${picture.height}`;
  link.append(img);
  const info = document.createElement('div');
  info.textContent = `${picture.content_type}, ${picture.width}×${picture.height}, ${picture.bytes} bytes`;
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'delete';
  remove.textContent = 'Delete';
  remove.addEventListener('click', () => removePicture(picture.id, li));
  li.append(link, info, remove);
  return li;
}

async function load() {
  const answer = await fetch('/api/v1/pictures', { credentials: 'same-origin' });
  if (!answer.ok) { say(`Could not list pictures: ${await errorText(answer)}`); return; }
  const list = $('pictures');
  list.replaceChildren(...(await answer.json()).items.map(show));
}

// Sends one picture; while the service is busy (503 with Retry-After) it waits as asked and
// tries again, a few times.
async function send(file) {
  for (let attempt = 1; ; attempt++) {
    const answer = await fetch('/api/v1/pictures', {
      method: 'POST', credentials: 'same-origin', headers: { 'X-CSRF-Token': csrf }, body: file,
    });
    const wait = Number(answer.headers.get('Retry-After'));
    if (answer.status !== 503 || !(wait > 0) || attempt === 5) return answer;
    say(`${file.name}: the service is busy; trying again in ${wait} s…`);
    await new Promise((resolve) => setTimeout(resolve, wait * 1000));
  }
}

async function upload(files) {
  for (const file of files) {
    say(`Uploading ${file.name}…`);
    const answer = await send(file);
    if (answer.status !== 201) { say(`${file.name}: ${await errorText(answer)}`); return; }
    $('pictures').prepend(show(await answer.json()));
    say(`Uploaded ${file.name}.`);
  }
}

async function removePicture(id, li) {
  const answer = await fetch(`/api/v1/pictures/${encodeURIComponent(id)}`, {
    method: 'DELETE', credentials: 'same-origin', headers: { 'X-CSRF-Token': csrf },
  });
  if (answer.status !== 204) { say(`Could not delete: ${await errorText(answer)}`); return; }
  li.remove();
  say('Deleted.');
}

async function start() {
  const answer = await fetch('/api/v1/me', { credentials: 'same-origin' });
  if (answer.status === 401) { $('signed-out').hidden = false; return; }
  if (!answer.ok) { say(`Could not load: ${await errorText(answer)}`); return; }
  const me = await answer.json();
  csrf = me.csrf_token;
  $('logout-token').value = csrf;
  $('user-name').textContent = me.display_name || me.email || me.sub;
  $('signed-in').hidden = false;
  $('picker').addEventListener('change', async (e) => { await upload(e.target.files); e.target.value = ''; });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => { e.preventDefault(); drop.classList.remove('over'); upload(e.dataTransfer.files); });
  await load();
}

document.addEventListener('DOMContentLoaded', start);
)js";

}  // namespace pics
