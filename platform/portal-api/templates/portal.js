// The bouncer list, the create form and the delete buttons of the page, on the JSON API.
// Everything from the API is put in as text (textContent), never as markup.
'use strict';

const csrfToken = document.querySelector('meta[name="csrf-token"]').content;

function show(message) {
  document.getElementById('message').textContent = message;
}

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: 'same-origin' };
  if (method !== 'GET') init.headers['X-CSRF-Token'] = csrfToken;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let data = null;
  if (response.status !== 204) {
    try { data = await response.json(); } catch { data = null; }
  }
  if (response.status === 401) {
    window.location.assign('/login');
    throw new Error('signed out');
  }
  if (!response.ok) {
    throw new Error((data && data.error) || `the portal answered ${response.status}`);
  }
  return data;
}

// The bouncer's state in words a user can act on; the operator's own words only for a fault.
function isReady(condition) {
  return Boolean(condition) && condition.type === 'Ready' && condition.status === 'True';
}

function conditionText(condition) {
  if (isReady(condition)) return 'Ready';
  if (!condition || condition.status === 'Unknown' || condition.reason === 'Progressing') {
    return 'Starting…';
  }
  const why = condition.message || condition.reason || 'it did not start';
  return `Something went wrong: ${why}. We are on it.`;
}

// The host name a requested name becomes, as the portal makes it: lower case, anything but
// letters and digits as one hyphen, none at either end, 63 characters at most.
function previewName(requested) {
  let name = '';
  for (const c of requested.toLowerCase()) {
    const next = /^[a-z0-9]$/.test(c) ? c : '-';
    if (next === '-' && (name === '' || name.endsWith('-'))) continue;
    name += next;
  }
  return name.slice(0, 63).replace(/-+$/, '');
}

function cell(text, label) {
  const td = document.createElement('td');
  td.textContent = text;
  if (label) td.dataset.label = label;
  return td;
}

// What a Ready bouncer says about reaching it: its addresses, then how to log in.
function connectCell(connect) {
  const td = document.createElement('td');
  td.className = 'connect';
  td.dataset.label = 'How to connect';
  if (!connect) {
    td.textContent = 'Once it is ready.';
    return td;
  }
  const list = document.createElement('ul');
  for (const endpoint of connect.endpoints) {
    const item = document.createElement('li');
    const kind = endpoint.websocket ? 'WebSocket' : 'IRC';
    item.textContent = `${endpoint.url} (${kind}${endpoint.tls ? ' over TLS' : ', no TLS'})`;
    list.append(item);
  }
  const login = document.createElement('p');
  if (connect.login.method === 'oauth2') {
    login.textContent = `Log in with SASL ${connect.login.sasl.join(' or ')}: user name: ` +
      `${connect.login.username}; password: ${connect.login.password} (${connect.login.issuer}).`;
  } else {
    login.textContent = `Log in as ${connect.login.username}; the password is in the ` +
      `Secret ${connect.login.password_secret} (ask your platform's operators).`;
  }
  td.append(list, login);
  return td;
}

function row(bouncer) {
  const tr = document.createElement('tr');
  tr.dataset.name = bouncer.name;
  const name = cell(bouncer.name);
  name.className = 'name';
  const host = cell(bouncer.hostname, 'Host name');
  host.className = 'hostname';
  if (bouncer.hostname_cloak) {
    const cloak = document.createElement('div');
    cloak.className = 'hint cloak';
    cloak.textContent = `Others see you as ${bouncer.hostname_cloak}`;
    host.append(cloak);
  }
  tr.append(name, host);
  const condition = cell(conditionText(bouncer.condition), 'Condition');
  condition.className = 'condition';
  if (isReady(bouncer.condition)) condition.classList.add('condition-true');
  else if (conditionText(bouncer.condition).startsWith('Something')) condition.classList.add('condition-false');
  tr.append(condition, connectCell(bouncer.connect));
  const actions = document.createElement('td');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'delete danger';
  button.textContent = 'Delete';
  button.setAttribute('aria-label', `Delete bouncer ${bouncer.name}`);
  button.addEventListener('click', () => remove(bouncer.name));
  actions.append(button);
  tr.append(actions);
  return tr;
}

let maxBouncers = 0;
let pollDelay = 0;
let pollTimer = 0;

// The form is closed at the plan's limit, with the limit in words.
function showLimit(count) {
  const full = count >= maxBouncers;
  const form = document.getElementById('create-form');
  for (const element of form.elements) element.disabled = full;
  const note = document.getElementById('limit-reached');
  note.hidden = !full;
  note.textContent = full
    ? `You have ${count} of ${maxBouncers} bouncer${maxBouncers === 1 ? '' : 's'}, the most your ` +
      'plan allows. Delete one to create another.'
    : '';
}

// While a bouncer is not Ready the list asks again by itself: after 2 s, then twice as long
// each time up to a minute, and from 2 s again after a change of ours.
function schedule(waiting) {
  clearTimeout(pollTimer);
  if (!waiting) { pollDelay = 0; return; }
  pollDelay = pollDelay ? Math.min(pollDelay * 2, 60000) : 2000;
  pollTimer = setTimeout(() => refresh().catch((e) => { show(`Could not refresh: ${e.message}`); schedule(true); }), pollDelay);
}

async function refresh() {
  const list = await api('GET', '/api/v1/bouncers');
  const body = document.querySelector('#bouncers tbody');
  body.replaceChildren(...list.items.map(row));
  document.getElementById('empty').hidden = list.items.length > 0;
  document.getElementById('bouncers').hidden = list.items.length === 0;
  showLimit(list.items.length);
  schedule(list.items.some((b) => !isReady(b.condition)));
}

async function remove(name) {
  if (!window.confirm(`Delete the bouncer ${name}? Its chat history and settings go with it, ` +
                      'for good.')) return;
  try {
    await api('DELETE', `/api/v1/bouncers/${encodeURIComponent(name)}`);
    show(`Deleted ${name}.`);
    pollDelay = 0;
    await refresh();
  } catch (error) {
    show(`Could not delete ${name}: ${error.message}`);
  }
}

async function create(event) {
  event.preventDefault();
  const form = event.target;
  const name = form.elements.name.value;
  const cloak = form.elements.hostname_cloak.value.trim();
  try {
    const bouncer = await api('POST', '/api/v1/bouncers',
                              { name, hostname_cloak: cloak === '' ? null : cloak });
    form.reset();
    updatePreview();
    show(`Created ${bouncer.name} (${bouncer.hostname}).`);
    pollDelay = 0;
    await refresh();
  } catch (error) {
    show(`Could not create the bouncer: ${error.message}`);
  }
}

function updatePreview() {
  const form = document.getElementById('create-form');
  const preview = document.getElementById('host-preview');
  const name = previewName(form.elements.name.value);
  preview.textContent = name
    ? `Its host name will be ${name}.${form.dataset.domain}`
    : 'Letters, digits and hyphens; it becomes the bouncer\'s host name.';
}

async function start() {
  const form = document.getElementById('create-form');
  form.addEventListener('submit', create);
  form.elements.name.addEventListener('input', updatePreview);
  updatePreview();
  try {
    const me = await api('GET', '/api/v1/me');
    const plan = me.plan || 'basic';
    maxBouncers = me.max_bouncers;
    document.getElementById('plan').textContent =
      `Plan ${plan}: up to ${me.max_bouncers} bouncer${me.max_bouncers === 1 ? '' : 's'}.`;
    await refresh();
  } catch (error) {
    show(`Could not load your bouncers: ${error.message}`);
  }
}

start();
