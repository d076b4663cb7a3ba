// Self-update of an extension loaded from a folder: the program rewrites that folder when it
// changes version, but the browser never reloads an unpacked extension by itself. These checks
// tell the worker and the popup when to reload, with guards so that a reload that does not take
// (the folder stays newer than what runs) cannot repeat forever.

function qlmApi() {
  return globalThis.browser || globalThis.chrome;
}

// Whether dotted version a is newer than b: parts read as whole numbers (unreadable or missing
// parts are 0), the first differing part decides.
function qlmNewerVersion(a, b) {
  var pa = String(a == null ? '' : a).split('.');
  var pb = String(b == null ? '' : b).split('.');
  var num = function (p, i) {
    if (i >= p.length) return 0;
    var t = p[i].trim();
    return /^\d+$/.test(t) ? parseInt(t, 10) : 0;
  };
  for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
    var x = num(pa, i);
    var y = num(pb, i);
    if (x !== y) return x > y;
  }
  return false;
}

// The version in the extension's own folder when it is newer than the one running; only for an
// extension installed from a folder (a store copy is updated by the browser). Empty otherwise.
async function qlmNewerOnDisk() {
  try {
    var api = qlmApi();
    var self = await api.management.getSelf();
    if (!self || self.installType !== 'development') return '';
    var res = await fetch(api.runtime.getURL('manifest.json'), { cache: 'no-store' });
    var disk = await res.json();
    var running = api.runtime.getManifest().version;
    var v = disk && typeof disk.version === 'string' ? disk.version : '';
    return v && qlmNewerVersion(v, running) ? v : '';
  } catch (e) {
    return '';
  }
}

// The version to reload for now, or empty. The worker asks once per version; the popup (byUser)
// at most twice per version. Any storage failure gives empty: rather no update than a reload
// every minute.
async function qlmReloadIfNewer(byUser) {
  var v = await qlmNewerOnDisk();
  if (!v) return '';
  try {
    var area = qlmApi().storage.local;
    var got = (await area.get(['reloadedFor', 'reloadTries'])) || {};
    if (!byUser) {
      if (got.reloadedFor === v) return '';
      await area.set({ reloadedFor: v });
      return v;
    }
    var tries = got.reloadTries;
    var n = tries && tries.v === v && typeof tries.n === 'number' ? tries.n : 0;
    if (n >= 2) return '';
    await area.set({ reloadTries: { v: v, n: n + 1 }, reloadedFor: v });
    return v;
  } catch (e) {
    return '';
  }
}
