// The folder picker (the system's folder dialog through the server, else a folder list of our
// own), the options window with every user setting, the browser set-up guide, the paired
// extensions and the video tools, the pairing prompt and the shutdown countdown.
import {get, post, put} from './api.js';
import {addDialogs} from './dialogs.js';
import {t} from './i18n.js';
import {categoryIcon, icon} from './icons.js';
import {prefs} from './main.js';
import {applySettings, categoryName, refreshSoon, store} from './store.js';
import {copyText, h, loadPrefs, savePrefs, setKids} from './util.js';
import {app, checkbox, field, openWindow, tabs, toast} from './win.js';

// ---- Pure helpers ------------------------------------------------------------------------------

// A number field's text held between its bounds; a text that is not a whole number gives the
// minimum.
export function clampNumber(text, min, max) {
  const s = String(text ?? '').trim();
  const n = /^[-+]?\d+$/.test(s) ? Number(s) : min;
  return Math.min(max, Math.max(min, n));
}

// Items of a list typed as text: split at blanks, commas and semicolons, empty items dropped.
export function splitList(text) {
  return String(text ?? '').split(/[\s,;]+/).filter(Boolean);
}

export function extList(text) {
  return splitList(text).map((s) => s.replace(/^\.+/, '').toLowerCase()).filter(Boolean);
}

export function hostList(text) {
  return splitList(text).map((s) => s.toLowerCase());
}

// The connection counts the list offers, with a stored value that is none of them.
export function connChoices(stored) {
  const list = [1, 2, 4, 6, 8, 12, 16, 24, 32];
  const n = Number(stored);
  if (Number.isInteger(n) && n > 0 && !list.includes(n)) {
    list.push(n);
    list.sort((a, b) => a - b);
  }
  return list;
}

export function shortOrigin(origin) {
  const s = String(origin ?? '');
  return s.length > 28 ? s.slice(0, 28) + '…' : s;
}

const BULLETS = '••••••••';
const isWindows = () => store.about?.os === 'windows';

function errorLine() {
  return h('div', {class: 'form-err', role: 'alert', hidden: true});
}

function showError(line, text) {
  line.textContent = text ?? '';
  line.hidden = !text;
}

// ---- Folder picker
// -------------------------------------------------------------------------------

// False for the rest of the page once the server said it cannot show the system's dialog.
let systemDialogUsable = true;

export async function folderPicker(initial) {
  const start = String(initial ?? '');
  if (!systemDialogUsable) return ownList(start);

  let ownWanted = false;
  let veil = null;
  const timer = setTimeout(() => {
    veil = h(
        'div', {class: 'overlay pick-wait'},
        h('div', {class: 'pick-box', role: 'alertdialog'}, h('p', {class: 'para'}, t('fp.waiting')),
          h('button', {
            type: 'button',
            class: 'btn primary',
            onClick: () => {
              ownWanted = true;
              post('/fs/pick/cancel', {}, {quiet: true}).catch(() => {});
            },
          },
            t('fp.useOwn'))));
    veil.style.zIndex = '1000000';
    (app.layer || document.body).appendChild(veil);
  }, 900);

  let answer = null;
  let failure = null;
  try {
    answer = await post('/fs/pick', {path: start}, {quiet: true});
  } catch (err) {
    failure = err;
  }
  clearTimeout(timer);
  veil?.remove();

  if (ownWanted) return ownList(start);
  if (failure) {
    // Another window of the program shows the dialog: that counts as a cancel here.
    if (failure.status === 409) return undefined;
    systemDialogUsable = false;
    return ownList(start);
  }
  if (typeof answer?.path === 'string' && answer.path !== '') return answer.path;
  if (answer?.canceled) return undefined;
  systemDialogUsable = false;
  return ownList(start);
}

function ownList(initial) {
  return new Promise((resolve) => {
    let current = '';
    let chosen;
    const pathField =
        h('input', {class: 'input', type: 'text', spellcheck: false, autocomplete: 'off'});
    const places = h('div', {class: 'fp-places'});
    const list = h('div', {class: 'fp-list', role: 'list', 'aria-label': t('fp.folders')});
    const err = errorLine();

    const row = (ic, name, path, onClick) =>
        h('button', {type: 'button', class: 'fp-row', title: path || null, onClick}, icon(ic, 16),
          h('span', {class: 'fp-name'}, name ?? ''));

    async function load(path) {
      let a;
      try {
        a = await get('/fs?path=' + encodeURIComponent(path ?? ''));
      } catch (e) {
        showError(err, e.message);
        return;
      }
      current = a.path || '';
      pathField.value = current;
      showError(err, a.error || '');
      const roots = Array.isArray(a.roots) ? a.roots : [];
      const entries = Array.isArray(a.entries) ? a.entries : [];
      setKids(places, roots.map((r) => row('folder', r.name, r.path, () => load(r.path))));
      setKids(
          list, a.parent ? row('up', t('fp.up'), a.parent, () => load(a.parent)) : null,
          entries.length ? entries.map((e) => row('folder', e.name, e.path, () => load(e.path))) :
                           h('div', {class: 'fp-empty muted'}, t('fp.empty')));
      list.scrollTop = 0;
    }

    // Enter in the path field loads the path instead of pressing the window's primary button;
    // the window's own key handler listens on the document, which the window's capture precedes.
    const onEnter = (e) => {
      if (e.key !== 'Enter' || e.target !== pathField || e.isComposing) return;
      e.preventDefault();
      e.stopPropagation();
      load(pathField.value.trim());
    };
    window.addEventListener('keydown', onEnter, true);

    function newFolder() {
      const name = h('input', {class: 'input', type: 'text', value: t('fp.newName')});
      openWindow({
        title: t('fp.new'),
        width: 380,
        body: field(t('fp.name'), name),
        buttons: [
          {label: t('btn.cancel')},
          {
            label: t('btn.create'),
            primary: true,
            onClick: async () => {
              const n = name.value.trim();
              if (!n) return false;
              try {
                const a = await post('/fs/mkdir', {path: current, name: n});
                await load(a.path);
              } catch (e) {
                toast(e.message, 'error');
              }
              return undefined;
            },
          },
        ],
      });
      return false;
    }

    openWindow({
      title: t('fp.title'),
      width: 620,
      cls: 'win-fp',
      body: [
        field(
            t('fp.path'),
            h('div', {class: 'pick-row'}, pathField,
              h('button', {
                type: 'button',
                class: 'btn',
                onClick: () => load(pathField.value.trim()),
              },
                t('fp.go')))),
        h('div', {class: 'fp'}, places, list),
        err,
      ],
      buttons: [
        {label: t('fp.new'), icon: 'add', keepOpen: true, onClick: newFolder},
        {spacer: true},
        {label: t('btn.cancel')},
        {
          label: t('fp.choose'),
          primary: true,
          onClick: () => {
            chosen = pathField.value.trim() || current;
          },
        },
      ],
      onClose: () => {
        window.removeEventListener('keydown', onEnter, true);
        resolve(chosen || undefined);
      },
    });
    load(initial);
  });
}

// ---- Options
// ---------------------------------------------------------------------------------------

const TABS = [
  ['general', 'opt.tabGeneral', 'settings'],
  ['types', 'opt.tabTypes', 'file'],
  ['saveto', 'opt.tabSaveTo', 'folder'],
  ['connection', 'opt.tabConn', 'gauge'],
  ['proxy', 'opt.tabProxy', 'shield'],
  ['logins', 'opt.tabLogins', 'user'],
  ['browser', 'opt.tabBrowser', 'browser'],
  ['video', 'opt.tabVideo', 'video'],
];

function section(titleKey, ...kids) {
  return h('div', {class: 'opt-section'}, h('div', {class: 'opt-title'}, t(titleKey)), kids);
}

function selectOf(choices, value, onChange) {
  const sel =
      h('select', {class: 'input'},
        choices.map(([v, label]) => h('option', {value: String(v)}, label)));
  sel.value =
      choices.some(([v]) => String(v) === String(value)) ? String(value) : String(choices[0][0]);
  sel.addEventListener('change', () => onChange(sel.value));
  return sel;
}

function numberInput(value, min, max, onChange) {
  const input = h('input', {
    class: 'input narrow',
    type: 'number',
    min,
    max,
    step: 1,
    value: String(value ?? min),
  });
  input.addEventListener('change', () => {
    const n = clampNumber(input.value, min, max);
    input.value = String(n);
    onChange(n);
  });
  return input;
}

function textInput(value, onChange, props = {}) {
  const input = h('input', {
    class: 'input' + (props.mono ? ' mono' : ''),
    type: 'text',
    spellcheck: false,
    autocomplete: 'off',
    value: value ?? '',
    placeholder: props.placeholder || null,
    'aria-label': props.label || null,
  });
  input.addEventListener('input', () => onChange(input.value));
  return input;
}

function passInput(hasPass, placeholder, onChange) {
  const input = h('input', {
    class: 'input',
    type: 'password',
    autocomplete: 'new-password',
    placeholder: hasPass ? BULLETS : placeholder || '',
  });
  input.addEventListener('input', () => onChange(input.value));
  return input;
}

function folderInput(value, onChange) {
  const input = textInput(value, onChange);
  const browse = h(
      'button',
      {
        type: 'button',
        class: 'icon-btn square',
        title: t('btn.browse'),
        'aria-label': t('btn.browse'),
        onClick: async () => {
          const chosen = await folderPicker(input.value.trim());
          if (!chosen) return;
          input.value = chosen;
          onChange(chosen);
        },
      },
      icon('folderOpen', 17),
  );
  return h('div', {class: 'pick-row'}, input, browse);
}

const box = (label, checked, onChange, hint) => checkbox(label, checked, onChange, hint);

export function options(initialTab) {
  const original = store.settings;
  if (!original) return null;
  const s = structuredClone(original);
  s.capture ||= {};
  s.proxy ||= {};
  let savedLang = s.language;
  let browsersAnswer = {browsers: [], extDir: '', paired: []};
  let toolsTimer = null;
  let toolsSeq = 0;
  let closed = false;

  // General.
  const uiBrowser = h('select', {class: 'input'});
  function fillBrowsers() {
    const apps = browsersAnswer.browsers.filter((b) => b && b.chromium);
    setKids(
        uiBrowser, h('option', {value: 'auto'}, t('opt.uiAuto')),
        apps.map((b) => h('option', {value: b.id}, b.name ?? b.id)));
    uiBrowser.value = apps.some((b) => b.id === s.uiBrowser) ? s.uiBrowser : 'auto';
  }
  uiBrowser.addEventListener('change', () => {
    s.uiBrowser = uiBrowser.value;
  });
  fillBrowsers();
  const windows = isWindows();
  const clip = box(t('opt.clipboard'), windows ? !!s.clipboard : false, (on) => {
    s.clipboard = on;
  }, t(windows ? 'opt.clipboardHint' : 'opt.clipboardWinOnly'));
  if (!windows) clip.input.disabled = true;
  const general = [
    section(
        'opt.secLook',
        field(
            t('opt.language'),
            selectOf(
                [['auto', t('opt.langAuto')], ['vi', 'Tiếng Việt'], ['en', 'English']],
                s.language || 'auto',
                (v) => {
                  s.language = v;
                })),
        field(
            t('opt.theme'),
            selectOf(
                [
                  ['light', t('opt.themeLight')], ['dark', t('opt.themeDark')],
                  ['auto', t('opt.themeAuto')]
                ],
                s.theme || 'light',
                (v) => {
                  s.theme = v;
                })),
        field(t('opt.uiBrowser'), uiBrowser, t('opt.uiBrowserHint'))),
    section(
        'opt.secBehave',
        box(t(windows ? 'opt.autostartWin' : 'opt.autostart'), !!s.autostart,
            (on) => {
              s.autostart = on;
            }),
        box(t('opt.resumeOnStart'), !!s.resumeOnStart,
            (on) => {
              s.resumeOnStart = on;
            }),
        box(t('opt.completeDialog'), !!s.completeDialog,
            (on) => {
              s.completeDialog = on;
            }),
        box(t('opt.notify'), !!s.notify,
            (on) => {
              s.notify = on;
            }),
        clip),
  ];

  // File types.
  const extsArea =
      h('textarea', {class: 'input mono', rows: 5, spellcheck: false},
        (s.capture.exts || []).join(' '));
  extsArea.addEventListener('change', () => {
    s.capture.exts = extList(extsArea.value);
    extsArea.value = s.capture.exts.join(' ');
  });
  const skipArea =
      h('textarea', {
        class: 'input mono',
        rows: 3,
        spellcheck: false,
        placeholder: 'example.com',
      },
        (s.capture.skipHosts || []).join('\n'));
  skipArea.addEventListener('change', () => {
    s.capture.skipHosts = hostList(skipArea.value);
  });
  const types = [
    section(
        'opt.secCapture',
        box(t('opt.captureOn'), !!s.capture.enabled,
            (on) => {
              s.capture.enabled = on;
            }),
        box(t('opt.captureDialog'), !!s.capture.dialog,
            (on) => {
              s.capture.dialog = on;
            }),
        box(t('opt.captureMedia'), !!s.capture.media,
            (on) => {
              s.capture.media = on;
            })),
    section(
        'opt.secTypes', h('div', {class: 'hint'}, t('opt.typesHint')), extsArea,
        h('div', {class: 'opt-row'},
          h('button', {
            type: 'button',
            class: 'btn',
            onClick: () => {
              s.capture.exts = [...(store.defaults?.exts || [])];
              extsArea.value = s.capture.exts.join(' ');
            },
          },
            t('opt.typesDefault'))),
        field(
            t('opt.minSize'),
            h('div', {class: 'pick-row'},
              numberInput(
                  s.capture.minKB ?? 0, 0, 10000000,
                  (n) => {
                    s.capture.minKB = n;
                  }),
              h('span', {class: 'muted'}, 'KB')))),
    section('opt.secSkip', h('div', {class: 'hint'}, t('opt.skipHint')), skipArea),
  ];

  // Save to.
  const cats = Array.isArray(s.categories) ? s.categories : [];
  const saveto = [
    section(
        'opt.secDefaultDir',
        folderInput(
            s.defaultDir,
            (v) => {
              s.defaultDir = v.trim();
            })),
    section(
        'opt.secCats', h('div', {class: 'hint'}, t('opt.catsHint')),
        cats.map(
            (c) =>
                h('div', {class: 'cat-box'},
                  h('div', {class: 'cat-head'}, categoryIcon(c.id, 18),
                    h('b', null, categoryName(c, t))),
                  c.id === 'general' ? h('div', {class: 'muted cat-other'}, t('opt.catOther')) :
                                       field(
                                           t('opt.catExts'),
                                           textInput(
                                               (c.exts || []).join(' '),
                                               (v) => {
                                                 c.exts = extList(v);
                                               },
                                               {mono: true})),
                  field(
                      t('info.saveTo'),
                      folderInput(
                          c.dir,
                          (v) => {
                            c.dir = v.trim();
                          }))))),
  ];

  // Connection.
  const connection = [
    section(
        'opt.secConn',
        field(
            t('opt.maxConns'),
            selectOf(
                connChoices(s.maxConns).map((n) => [n, String(n)]), s.maxConns,
                (v) => {
                  s.maxConns = Number(v);
                }),
            t('opt.maxConnsHint')),
        field(
            t('opt.maxRetries'),
            numberInput(
                s.maxRetries, 0, 1000,
                (n) => {
                  s.maxRetries = n;
                })),
        field(
            t('opt.idleTimeout'),
            numberInput(
                s.idleTimeoutSec, 5, 600,
                (n) => {
                  s.idleTimeoutSec = n;
                }))),
    section(
        'opt.secReliable',
        box(t('opt.autoRetry'), !!s.autoRetry,
            (on) => {
              s.autoRetry = on;
            },
            t('opt.autoRetryHint')),
        box(t('opt.serverTime'), !!s.serverTime,
            (on) => {
              s.serverTime = on;
            })),
    section(
        'opt.secUA',
        field(
            'User-Agent',
            textInput(
                s.userAgent,
                (v) => {
                  s.userAgent = v.trim();
                },
                {placeholder: store.defaults?.ua || ''}),
            t('opt.uaHint'))),
  ];

  // Proxy.
  const proxyHadPass = !!s.proxy.hasPass;
  const manual =
      h('div', {class: 'sub-form', hidden: s.proxy.mode !== 'manual'},
        field(
            t('opt.proxyUrl'),
            textInput(
                s.proxy.url,
                (v) => {
                  s.proxy.url = v.trim();
                },
                {placeholder: 'http://127.0.0.1:8080 / socks5://127.0.0.1:1080'})),
        field(t('add.user'), textInput(s.proxy.user, (v) => {
                s.proxy.user = v;
              })), field(t('add.pass'), passInput(proxyHadPass, '', (v) => {
                           s.proxy.pass = v;
                           s.proxy.hasPass = v !== '' ? false : proxyHadPass;
                         })), field(t('opt.proxyBypass'), textInput(s.proxy.bypass, (v) => {
                                      s.proxy.bypass = v;
                                    }, {placeholder: 'localhost; *.local; 192.168.*'})));
  const radioName = 'proxy-mode-' + Math.random().toString(36).slice(2);
  const radios = ['system', 'none', 'manual'].map((mode) => {
    const input = h('input', {type: 'radio', name: radioName, checked: s.proxy.mode === mode});
    input.addEventListener('change', () => {
      if (!input.checked) return;
      s.proxy.mode = mode;
      manual.hidden = mode !== 'manual';
    });
    return h(
        'label', {class: 'check'}, input,
        h('span', {class: 'check-text'}, h('span', null, t('opt.proxy_' + mode))));
  });
  const proxy = [section('opt.secProxy', radios, manual)];

  // Sign-ins by site.
  if (!Array.isArray(s.siteLogins)) s.siteLogins = [];
  const loginRows = h('div', {class: 'login-rows'});
  function drawLogins() {
    if (!s.siteLogins.length) {
      setKids(loginRows, h('div', {class: 'muted'}, t('opt.loginsEmpty')));
      return;
    }
    setKids(loginRows, s.siteLogins.map((login) => {
      const had = !!login.hasPass;
      return h(
          'div', {class: 'login-row'},
          textInput(
              login.host,
              (v) => {
                login.host = v.trim();
              },
              {placeholder: 'example.com', label: t('opt.loginHost')}),
          textInput(
              login.user,
              (v) => {
                login.user = v;
              },
              {placeholder: t('add.user'), label: t('add.user')}),
          passInput(
              had, t('add.pass'),
              (v) => {
                login.pass = v;
                login.hasPass = v !== '' ? false : had;
              }),
          h('button', {
            type: 'button',
            class: 'icon-btn',
            title: t('act.delete'),
            'aria-label': t('act.delete'),
            onClick: () => {
              s.siteLogins = s.siteLogins.filter((x) => x !== login);
              drawLogins();
            },
          },
            icon('trash', 16)));
    }));
  }
  drawLogins();
  const logins = [section(
      'opt.secLogins', h('div', {class: 'hint'}, t('opt.loginsHint')), loginRows,
      h('div', {class: 'opt-row'},
        h('button', {
          type: 'button',
          class: 'btn',
          onClick: () => {
            s.siteLogins.push({host: '', user: '', pass: ''});
            drawLogins();
          },
        },
          icon('add', 16), h('span', null, t('opt.loginAdd')))))];

  // Browser set-up.
  const browserList = h('div', {class: 'browser-list'});
  const extDir =
      h('input',
        {class: 'input mono', type: 'text', readOnly: true, 'aria-label': t('opt.extFolder')});
  const pairedList = h('div', {class: 'paired-list'});
  function drawBrowserTab() {
    const list = browsersAnswer.browsers;
    setKids(
        browserList,
        list.length ?
            list.map(
                (b) =>
                    h('div', {class: 'browser-row'}, icon('globe', 18),
                      h('div', {class: 'grow'},
                        h('div', null, h('b', null, b.name ?? b.id),
                          b.default ? h('span', {class: 'chip'}, t('opt.browserDefault')) : null),
                        h('div', {class: 'mono small muted'}, b.extPage ?? ''),
                        b.chromium ? null : h('div', {class: 'hint'}, t('opt.firefoxNote'))),
                      h('button', {type: 'button', class: 'btn', onClick: () => openBrowser(b)},
                        t('opt.extOpen')))) :
            h('div', {class: 'muted'}, t('opt.browsersNone')));
    extDir.value = browsersAnswer.extDir || '';
    const paired = browsersAnswer.paired;
    setKids(
        pairedList,
        paired.length ?
            paired.map(
                (p) =>
                    h('div', {class: 'browser-row'}, icon('plug', 18),
                      h('div', {class: 'grow'}, h('span', null, p.name || t('opt.extUnnamed')),
                        h('span', {class: 'muted mono small'}, '  ' + shortOrigin(p.origin))),
                      h('button', {type: 'button', class: 'btn', onClick: () => revoke(p.origin)},
                        t('opt.extRevoke')))) :
            h('div', {class: 'muted'}, t('opt.extNone')));
  }
  async function loadBrowsers() {
    try {
      const a = await get('/browsers');
      browsersAnswer = {
        browsers: Array.isArray(a.browsers) ? a.browsers : [],
        extDir: typeof a.extDir === 'string' ? a.extDir : '',
        paired: Array.isArray(a.paired) ? a.paired : [],
      };
    } catch {
      browsersAnswer = {browsers: [], extDir: '', paired: []};
    }
    if (closed) return;
    fillBrowsers();
    drawBrowserTab();
  }
  async function openBrowser(b) {
    // A browser started with its own extensions address ignores it, so the address goes to the
    // clipboard for the user to paste.
    const copied = b.extPage ? await copyText(b.extPage) : false;
    try {
      await post('/browsers/open', {id: b.id});
    } catch (err) {
      toast(err.message, 'error');
      return;
    }
    toast(copied ? t('opt.extOpened', {page: b.extPage}) : t('opt.extOpenedNoCopy'), 'ok', 9000);
  }
  async function revoke(origin) {
    try {
      await post('/pairing/revoke', {origin});
    } catch (err) {
      toast(err.message, 'error');
      return;
    }
    loadBrowsers();
  }
  drawBrowserTab();
  const step = (n, key, ...kids) =>
      h('li', {class: 'step'}, h('span', {class: 'step-n'}, String(n)),
        h('div', {class: 'grow'}, h('div', null, t(key)), kids));
  const browser = [
    section('opt.secExtWhy', h('p', {class: 'para'}, t('opt.extWhy'))),
    section(
        'opt.secExtSteps',
        h('ol', {class: 'steps'}, step(1, 'opt.step1', browserList), step(2, 'opt.step2'),
          step(
              3, 'opt.step3',
              field(
                  t('opt.extFolder'),
                  h('div', {class: 'pick-row'}, extDir,
                    h('button', {
                      type: 'button',
                      class: 'btn',
                      onClick: async () => {
                        if (await copyText(extDir.value)) toast(t('msg.copied'), 'ok', 1800);
                      },
                    },
                      icon('copy', 16), h('span', null, t('btn.copy')))))),
          step(4, 'opt.step4')),
        h('div', {class: 'note'}, icon('info', 16), h('span', null, t('opt.extProfiles'))),
        h('div', {class: 'hint'}, t('opt.extAgain')),
        h('div', {class: 'hint'}, t('opt.extStoreNote'))),
    section('opt.secPaired', pairedList),
  ];

  // Video.
  const toolList = h('div', {class: 'tool-list'});
  const TOOL_HINTS = {'yt-dlp': 'opt.toolYtdlp', ffmpeg: 'opt.toolFfmpeg', deno: 'opt.toolDeno'};
  function drawTools(list) {
    setKids(toolList, list.map((tool) => {
      const hint = TOOL_HINTS[tool.name];
      const pct = Math.round(Math.min(1, Math.max(0, Number(tool.progress) || 0)) * 100);
      let button = null;
      if (tool.canInstall) {
        const label = tool.installing ? t('opt.toolInstalling') :
            tool.installed            ? t('opt.toolUpdate') :
                                        t('opt.toolInstall');
        button =
            h('button', {
              type: 'button',
              class: 'btn',
              disabled: !!tool.installing,
              onClick: async () => {
                try {
                  await post('/tools/install', {name: tool.name});
                } catch (err) {
                  toast(err.message, 'error');
                }
                loadTools();
              },
            },
              label);
      }
      return h(
          'div', {class: 'tool-row', data: {tool: tool.name}},
          h('div', {class: 'grow'},
            h('div', null, h('b', null, tool.name === 'deno' ? 'Deno' : tool.name ?? ''), ' ',
              tool.installed ? h('span', {class: 'ok-chip'},
                                 t('opt.toolReady') + (tool.version ? ' ' + tool.version : '')) :
                               h('span', {class: 'chip warn'}, t('opt.toolMissing'))),
            hint ? h('div', {class: 'hint'}, t(hint)) : null,
            tool.path ? h('div', {class: 'mono small'}, tool.path) : null,
            tool.error ? h('div', {class: 'form-err'}, tool.error) : null,
            tool.installing ? h('div', {class: 'pbar'},
                                h('span', {class: 'pbar-fill', style: {width: pct + '%'}})) :
                              null),
          button);
    }));
  }
  async function loadTools() {
    clearTimeout(toolsTimer);
    toolsTimer = null;
    const seq = ++toolsSeq;
    let list = [];
    try {
      const a = await get('/tools', {quiet: true});
      list = Array.isArray(a.tools) ? a.tools : [];
    } catch {
      list = [];
    }
    if (closed || seq !== toolsSeq) return;
    drawTools(list);
    if (list.some((x) => x && x.installing)) toolsTimer = setTimeout(loadTools, 900);
  }
  const video = [
    section('opt.secTools', h('p', {class: 'para'}, t('opt.toolsWhy')), toolList),
    section(
        'opt.secHls',
        box(t('opt.hlsToMp4'), !!s.hlsToMp4,
            (on) => {
              s.hlsToMp4 = on;
            },
            t('opt.hlsToMp4Hint'))),
    section(
        'opt.secToolPaths',
        field(
            'yt-dlp',
            textInput(
                s.ytdlpPath,
                (v) => {
                  s.ytdlpPath = v.trim();
                },
                {placeholder: t('opt.toolPathAuto')})),
        field(
            'ffmpeg',
            textInput(
                s.ffmpegPath,
                (v) => {
                  s.ffmpegPath = v.trim();
                },
                {placeholder: t('opt.toolPathAuto')}))),
  ];

  const panels = {general, types, saveto, connection, proxy, logins, browser, video};
  const initial = TABS.some(([id]) => id === initialTab) ? initialTab : 'general';
  const strip =
      tabs(TABS.map(([id, label, ic]) => ({id, label: t(label), icon: ic, panel: panels[id]})), {
        vertical: true,
        initial,
        onSelect: (id) => {
          if (id === 'video') loadTools();
        },
      });

  async function save(close) {
    let answer;
    try {
      answer = await put('/settings', s);
    } catch (err) {
      toast(err.message, 'error', 7000);
      return false;
    }
    // The saved theme rules from now on over the View menu's own choice.
    delete prefs.theme;
    const stored = loadPrefs();
    if ('theme' in stored) {
      delete stored.theme;
      savePrefs(stored);
    }
    applySettings(answer);
    refreshSoon();
    if (s.language !== savedLang) {
      savedLang = s.language;
      setTimeout(() => location.reload(), 150);
    }
    if (!close) toast(t('msg.saved'), 'ok', 1800);
    return close ? undefined : false;
  }

  const win = openWindow({
    key: 'options',
    title: t('tb.options'),
    width: 820,
    cls: 'win-options',
    body: strip,
    buttons: [
      {label: t('btn.cancel')},
      {label: t('btn.apply'), keepOpen: true, onClick: () => save(false)},
      {label: t('btn.ok'), primary: true, onClick: () => save(true)},
    ],
    onClose: () => {
      closed = true;
      clearTimeout(toolsTimer);
    },
  });
  loadBrowsers();
  if (initial === 'video') loadTools();
  return win;
}

// ---- Pairing prompt
// ----------------------------------------------------------------------------------

// The open prompts by origin: a second request for one origin gets the open prompt.
const prompts = new Map();

export function pairingPrompt(request) {
  const req = request || {};
  const open = prompts.get(req.origin);
  if (open && !open.win.closed) {
    open.win.raise();
    return open.done;
  }
  let finish;
  const done = new Promise((resolve) => {
    finish = resolve;
  });
  const name = (req.name || t('opt.extUnnamed')) + (req.browser ? ' — ' + req.browser : '');
  const win = openWindow({
    title: t('pair.title'),
    width: 480,
    cls: 'win-pair',
    body: [
      h('div', {class: 'done-head'}, h('div', {class: 'done-ic neutral'}, icon('plug', 22)),
        h('div', {class: 'done-text'}, h('div', {class: 'done-name'}, name),
          h('div', {class: 'mono small muted'}, req.origin ?? ''))),
      h('p', {class: 'para'}, t('pair.text')),
    ],
    buttons: [
      {label: t('pair.deny'), result: 'deny'},
      {label: t('pair.allow'), primary: true, result: 'allow'},
    ],
    // Any close without Allow (the close box, Escape) denies.
    onClose: (result) => {
      if (prompts.get(req.origin)?.win === win) prompts.delete(req.origin);
      post('/pairing', {origin: req.origin ?? '', allow: result === 'allow'})
          .catch((err) => toast(err.message, 'error'))
          .finally(() => finish());
    },
  });
  prompts.set(req.origin, {win, done});
  return done;
}

// ---- Shutdown countdown
// -------------------------------------------------------------------------------

let countdown = null;

export function shutdownCountdown() {
  if (countdown && !countdown.win.closed) {
    countdown.win.raise();
    return countdown.done;
  }
  let finish;
  const done = new Promise((resolve) => {
    finish = resolve;
  });
  const num = h('div', {class: 'big-num', 'aria-live': 'polite'}, String(store.shutdown || 0));
  let timer = null;
  const win = openWindow({
    title: t('shut.title'),
    width: 420,
    closable: false,
    cls: 'win-shutdown',
    body: [
      h('p', {class: 'para'}, t('shut.text')), num, h('p', {class: 'para muted'}, t('shut.hint'))
    ],
    buttons: [{
      label: t('shut.cancel'),
      primary: true,
      onClick: async () => {
        try {
          await post('/shutdown/cancel', {});
        } catch (err) {
          toast(err.message, 'error');
        }
      },
    }],
    onClose: () => {
      clearInterval(timer);
      if (countdown?.win === win) countdown = null;
      finish();
    },
  });
  countdown = {win, done};
  // The number follows the state polls; the window goes once they report no countdown.
  timer = setInterval(() => {
    const left = Number(store.shutdown) || 0;
    num.textContent = String(left);
    if (left <= 0) win.close();
  }, 500);
  return done;
}

addDialogs({options, folderPicker, pairingPrompt, shutdownCountdown});
