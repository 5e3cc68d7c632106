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

function conditionText(condition) {
  if (!condition) return 'Pending';
  let text = `${condition.type}: ${condition.status}`;
  if (condition.reason) text += ` (${condition.reason})`;
  if (condition.message) text += ` — ${condition.message}`;
  return text;
}

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text;
  return td;
}

// What a Ready bouncer says about reaching it: its addresses, then how to log in.
function connectCell(connect) {
  const td = document.createElement('td');
  td.className = 'connect';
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
  tr.append(cell(bouncer.name), cell(bouncer.hostname));
  const condition = cell(conditionText(bouncer.condition));
  condition.className = 'condition';
  if (bouncer.condition) {
    condition.classList.add(bouncer.condition.status === 'True' ? 'condition-true' : 'condition-false');
  }
  tr.append(condition, connectCell(bouncer.connect));
  const actions = document.createElement('td');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'delete';
  button.textContent = 'Delete';
  button.addEventListener('click', () => remove(bouncer.name));
  actions.append(button);
  tr.append(actions);
  return tr;
}

async function refresh() {
  const list = await api('GET', '/api/v1/bouncers');
  const body = document.querySelector('#bouncers tbody');
  body.replaceChildren(...list.items.map(row));
  document.getElementById('empty').hidden = list.items.length > 0;
}

async function remove(name) {
  if (!window.confirm(`Delete the bouncer ${name}?`)) return;
  try {
    await api('DELETE', `/api/v1/bouncers/${encodeURIComponent(name)}`);
    show(`Deleted ${name}.`);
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
    show(`Created ${bouncer.name} (${bouncer.hostname}).`);
    await refresh();
  } catch (error) {
    show(`Could not create the bouncer: ${error.message}`);
  }
}

async function start() {
  document.getElementById('create-form').addEventListener('submit', create);
  try {
    const me = await api('GET', '/api/v1/me');
    const plan = me.plan || 'basic';
    document.getElementById('plan').textContent =
      `Plan ${plan}: up to ${me.max_bouncers} bouncer${me.max_bouncers === 1 ? '' : 's'}.`;
    await refresh();
  } catch (error) {
    show(`Could not load your bouncers: ${error.message}`);
  }
}

start();
