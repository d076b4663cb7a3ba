// Line icons, the product mark and the category icons. Every icon is one path on a 24 × 24 grid,
// drawn with the current text colour so that it follows the theme.
import {svgEl} from './util.js';

const PATHS = {
  add: 'M12 5v14M5 12h14',
  link:
      'M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1.5 1.5M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1.5-1.5',
  play: 'M7.5 4.8v14.4L19 12z',
  pause: 'M8.5 5v14M15.5 5v14',
  stop: 'M6 6h12v12H6z',
  stopAll: 'M3.5 8.5h11v11h-11zM8.5 8.5v-4h11v11h-5',
  trash: 'M4 7h16M9.5 7V4h5v3M6 7l1 13h10l1-13M10 11v5.5M14 11v5.5',
  sweep: 'M16 3l-3.5 8M7 11h10l1.5 7h-13zM9 18l-.5 2.5M12 18v2.5M15 18l.5 2.5M3 21h18',
  settings: 'M4 7h9M17 7h3M15 4.5v5M4 17h3M11 17h9M9 14.5v5',
  clock: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 7v5l3.5 2',
  queuePlay: 'M3 6h12M3 11h7M3 16h7M14 11.5v8l6.5-4z',
  queueStop: 'M3 6h12M3 11h7M3 16h7M14 12.5h6v6h-6z',
  video: 'M3 7h12v10H3zM15 10.5l6-3.5v10l-6-3.5',
  batch: 'M9 3h8l3 3v11H9zM17 3v3h3M6 6.5V21h11',
  search: 'M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13zM15.3 15.3L20 20',
  folder:
      'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z',
  folderOpen:
      'M3 18.5v-12A1.5 1.5 0 0 1 4.5 5H9l2 2.5h6.5A1.5 1.5 0 0 1 19 9v1.5M3 18.5l2.7-7a1.5 1.5 0 0 1 1.4-1h13.4a1 1 0 0 1 .95 1.3l-2.3 7.2a1.5 1.5 0 0 1-1.4 1H4.5A1.5 1.5 0 0 1 3 18.5z',
  file: 'M6 3h8l5 5v13H6zM14 3v5h5',
  archive: 'M6 3h12v18H6zM11 3v2h2v2h-2v2h2v2h-2M10.5 13h3v3.5h-3z',
  doc: 'M6 3h8l5 5v13H6zM14 3v5h5M9 12h7M9 15.5h7M9 19h4',
  music:
      'M9 17.5V5.5l11-2.5v12M9 17.5a3 3 0 1 1-6 0a3 3 0 1 1 6 0zM20 15a3 3 0 1 1-6 0a3 3 0 1 1 6 0z',
  program: 'M3 5h18v14H3zM3 9h18M7 12.5l2.5 2-2.5 2M12 16.5h5',
  film: 'M4 4h16v16H4zM8 4v16M16 4v16M4 8h4M4 12h4M4 16h4M16 8h4M16 12h4M16 16h4',
  more:
      'M4 12a1.3 1.3 0 1 0 2.6 0a1.3 1.3 0 1 0-2.6 0M10.7 12a1.3 1.3 0 1 0 2.6 0a1.3 1.3 0 1 0-2.6 0M17.4 12a1.3 1.3 0 1 0 2.6 0a1.3 1.3 0 1 0-2.6 0',
  close: 'M6.5 6.5l11 11M17.5 6.5l-11 11',
  check: 'M5 12.5l4.5 4.5L19 7',
  warn: 'M12 3.8L2.8 19.8h18.4zM12 9.5v5M12 17.3v.2',
  info: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 11v5.5M12 7.8v.2',
  copy: 'M9 9h11v11H9zM5.5 15H4V4h11v1.5',
  refresh:
      'M19.5 10.5A7.8 7.8 0 0 0 5.6 7M4 3.5V8h4.5M4.5 13.5A7.8 7.8 0 0 0 18.4 17M20 20.5V16h-4.5',
  up: 'M12 19.5v-15M6 10.5l6-6 6 6',
  down: 'M12 4.5v15M6 13.5l6 6 6-6',
  chevR: 'M9.5 6l6 6-6 6',
  chevD: 'M6 9.5l6 6 6-6',
  browser: 'M3 5h18v14H3zM3 9h18M6 7h.5M9 7h.5',
  shield: 'M12 3l8 3v6c0 4.5-3.4 8-8 9c-4.6-1-8-4.5-8-9V6z',
  chart: 'M4 4v16h16M8.5 16v-4M12.5 16V8M16.5 16v-6',
  open: 'M14 4h6v6M20 4l-8.5 8.5M18 14v6H4V6h6',
  gauge: 'M4.2 17.5A8.8 8.8 0 1 1 19.8 17.5M12 15l4.2-5.2M12 15h.1',
  power: 'M12 3v8.5M7.2 5.8a7.8 7.8 0 1 0 9.6 0',
  globe:
      'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM3 12h18M12 3c-3.2 3.2-3.2 14.8 0 18M12 3c3.2 3.2 3.2 14.8 0 18',
  user: 'M12 4a4 4 0 1 0 0 8a4 4 0 1 0 0-8zM4.5 20.5c.5-3.8 3.6-6.5 7.5-6.5s7 2.7 7.5 6.5',
  help:
      'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM9.5 9.5a2.5 2.5 0 1 1 3.6 2.2c-.7.4-1.1 1-1.1 1.8v.5M12 17.2v.2',
  list: 'M9 6h11M9 12h11M9 18h11M4.5 6h.5M4.5 12h.5M4.5 18h.5',
  moon: 'M20 14.5A8.2 8.2 0 1 1 9.5 4a6.6 6.6 0 0 0 10.5 10.5z',
  edit: 'M4 20h4.2L19 9.2 14.8 5 4 15.8zM12.6 7.2l4.2 4.2',
  tool:
      'M14.7 3.3a5 5 0 0 0-4.3 7.1l-6.7 6.7a2.1 2.1 0 0 0 3 3l6.7-6.7a5 5 0 0 0 7.1-4.3l-3 3-3.1-.8-.8-3.1z',
  plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
};

export const ICON_NAMES = Object.keys(PATHS);

export function icon(name, size = 18, cls) {
  const d = Object.hasOwn(PATHS, name) ? PATHS[name] : PATHS.file;
  return svgEl(
      'svg',
      {
        viewBox: '0 0 24 24',
        width: size,
        height: size,
        fill: 'none',
        stroke: 'currentColor',
        'stroke-width': 1.7,
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
        class: cls ? 'ic ' + cls : 'ic',
        'aria-hidden': 'true',
        focusable: 'false',
      },
      svgEl('path', {d}),
  );
}

export function logoMark(size = 22, ring = 'currentColor', arrow = '#FF5A1F') {
  return svgEl(
      'svg',
      {
        viewBox: '0 0 100 100',
        width: size,
        height: size,
        fill: 'none',
        class: 'logo-mark',
        'aria-hidden': 'true',
        focusable: 'false',
      },
      svgEl('path', {
        d: 'M28.79 69.21 A30 30 0 1 1 71.21 69.21',
        stroke: ring,
        'stroke-width': 11,
        'stroke-linecap': 'round',
      }),
      svgEl('path', {
        d: 'M50 30 V86 M40 76 L50 86 L60 76',
        stroke: arrow,
        'stroke-width': 11,
        'stroke-linecap': 'round',
        'stroke-linejoin': 'round',
      }),
  );
}

const CATEGORY_ICONS = {
  compressed: 'archive',
  documents: 'doc',
  music: 'music',
  programs: 'program',
  video: 'film',
  general: 'file',
};

export function categoryIcon(id, size = 16) {
  const known = Object.hasOwn(CATEGORY_ICONS, id);
  return icon(known ? CATEGORY_ICONS[id] : 'file', size, 'cat-' + (known ? id : 'general'));
}
