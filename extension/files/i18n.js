// The extension's texts in Vietnamese and English and the one function that picks them. Loaded
// as a plain script by the service worker, the page script and the popup, so it only defines
// globals and touches nothing else.

var QLM_TEXTS = {
  vi: {
    menuLink: 'Tải liên kết này bằng QLM',
    menuMedia: 'Tải video hoặc âm thanh này bằng QLM',
    menuImage: 'Tải ảnh này bằng QLM',
    menuSelection: 'Tải các liên kết đã chọn bằng QLM',
    menuAll: 'Tải mọi liên kết của trang bằng QLM',
    button: 'Tải video này',
    looking: 'Đang tìm video…',
    none: 'Chưa thấy video nào tải thẳng được.',
    nonePlay: 'Hãy bật video rồi thử lại.',
    pageVideo: 'Tải video của trang này…',
    opening: 'Đang mở QLM…',
    ytWhich: 'Không rõ đây là video nào. Hãy mở trang riêng của video trước.',
    ytOpenVideo: 'Trang này không phải trang của một video.',
    stream: 'Luồng video',
    file: 'Tệp',
    audio: 'Âm thanh',
    live: 'Chưa hỗ trợ luồng phát trực tiếp.',
    off: 'Có vẻ QLM chưa chạy. Hãy mở QLM.',
    pending: 'Bấm Cho phép trong cửa sổ QLM để kết nối tiện ích này.',
    denied: 'Tiện ích này đã bị từ chối trong QLM. Hãy khởi động lại QLM rồi thử lại.',
    connected: 'Đã kết nối với QLM {v}',
    updating: 'Đang cập nhật lên phiên bản {v}. Cửa sổ này tự đóng, các trang đang mở không cần tải lại.',
    updateByHand: 'Tiện ích đang chạy là bản cũ {old}, còn QLM có bản {v}: hãy tải lại tiện ích ở trang tiện ích của trình duyệt hoặc khởi động lại trình duyệt.',
    retry: 'Thử lại',
    capture: 'Bắt các lượt tải trong trình duyệt này',
    captureOffInQlm: 'Việc bắt lượt tải đang tắt trong tùy chọn của QLM.',
    skipSite: 'Không bắt lượt tải trên {host}',
    mediaTitle: 'Video và âm thanh trên trang này',
    download: 'Tải',
    allLinks: 'Tải mọi liên kết',
    openQlm: 'Mở QLM',
    noLinks: 'Trang này không có liên kết tải được.',
    sent: 'Đã gửi tới QLM',
    errAdd: 'QLM không nhận địa chỉ này.',
  },
  en: {
    menuLink: 'Download this link with QLM',
    menuMedia: 'Download this video or audio with QLM',
    menuImage: 'Download this image with QLM',
    menuSelection: 'Download the selected links with QLM',
    menuAll: 'Download all links of the page with QLM',
    button: 'Download this video',
    looking: 'Looking for video…',
    none: 'No directly downloadable video found yet.',
    nonePlay: 'Start the video and try again.',
    pageVideo: 'Download the video of this page…',
    opening: 'Opening QLM…',
    ytWhich: 'Cannot tell which video this is. Open the video’s own page first.',
    ytOpenVideo: 'This page is not the page of one video.',
    stream: 'Video stream',
    file: 'File',
    audio: 'Audio',
    live: 'Live streams are not supported yet.',
    off: 'QLM does not seem to be running. Start QLM.',
    pending: 'Press Allow in the QLM window to connect this extension.',
    denied: 'This extension was denied in QLM. Restart QLM and try again.',
    connected: 'Connected to QLM {v}',
    updating: 'Updating to version {v}. This window closes by itself; open pages need no reload.',
    updateByHand: 'The running extension is the older version {old} while QLM has {v}: reload it on the browser’s extensions page or restart the browser.',
    retry: 'Try again',
    capture: 'Catch downloads in this browser',
    captureOffInQlm: 'Catching downloads is switched off in QLM’s options.',
    skipSite: 'Do not catch downloads on {host}',
    mediaTitle: 'Video and audio on this page',
    download: 'Download',
    allLinks: 'Download all links',
    openQlm: 'Open QLM',
    noLinks: 'This page has no downloadable links.',
    sent: 'Sent to QLM',
    errAdd: 'QLM did not take this address.',
  },
};

// The browser's own language, for the setting "auto".
function qlmBrowserLanguage() {
  try {
    var nav = globalThis.navigator;
    return String((nav && (nav.language || (nav.languages && nav.languages[0]))) || '');
  } catch (e) {
    return '';
  }
}

// The text of a key in a language ("vi", "en", else the browser's), with {name} placeholders
// filled from values; a placeholder without a value stays as written.
function qlmT(language, key, values) {
  var lang = language === 'vi' || language === 'en' ? language
    : (/^vi/i.test(qlmBrowserLanguage()) ? 'vi' : 'en');
  var text = QLM_TEXTS[lang][key];
  if (typeof text !== 'string') text = QLM_TEXTS.en[key];
  if (typeof text !== 'string') return String(key);
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, function (all, name) {
    return Object.prototype.hasOwnProperty.call(values, name) && values[name] != null
      ? String(values[name]) : all;
  });
}

// A size for people: KB, MB or GB, one decimal below 100; empty for 0 or less.
function qlmFmtSize(bytes) {
  var n = Number(bytes);
  if (!(n > 0)) return '';
  var units = ['KB', 'MB', 'GB'];
  var v = n / 1024;
  var u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return (v >= 100 ? String(Math.round(v)) : v.toFixed(1)) + ' ' + units[u];
}

// The rows of a media list, shared by the page button and the popup: one per quality of a
// stream, one per file; a live stream only sets the flag. Each row carries the item to send.
function qlmMediaRows(items, t) {
  var out = { live: false, rows: [] };
  (Array.isArray(items) ? items : []).forEach(function (it) {
    if (!it || typeof it.url !== 'string') return;
    if (it.type === 'hls') {
      if (it.live) {
        out.live = true;
        return;
      }
      var variants = Array.isArray(it.variants) && it.variants.length ? it.variants
        : [{ url: it.url, label: '' }];
      variants.forEach(function (v) {
        if (!v || typeof v.url !== 'string') return;
        out.rows.push({
          label: (typeof v.label === 'string' && v.label) || t('stream'),
          side: 'HLS',
          item: { url: it.url, kind: 'hls', variant: v.url,
            audioUrl: typeof v.audioUrl === 'string' ? v.audioUrl : '',
            label: typeof v.label === 'string' ? v.label : '' },
        });
      });
    } else if (it.type === 'file') {
      var label;
      try {
        var u = new URL(it.url);
        var seg = u.pathname.slice(u.pathname.lastIndexOf('/') + 1);
        try { seg = decodeURIComponent(seg); } catch (e) { /* keep it as written */ }
        label = seg || u.hostname;
      } catch (e) {
        label = it.url;
      }
      var kind = /^audio\//.test(String(it.mime || '')) || /\.(mp3|m4a|aac|ogg|oga|opus|flac|wav)$/i
        .test(label) ? t('audio') : t('file');
      out.rows.push({ label: label, side: qlmFmtSize(it.size) || kind, item: { url: it.url } });
    }
  });
  return out;
}
