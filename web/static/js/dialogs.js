// The entry points of every dialog, gathered here so that the start-up and the main window reach
// them through one name. The dialog modules put their entries in with addDialogs; an entry that is
// not there yet makes the start-up show the screen of a window that is gone, and makes the main
// window's control that would open it do nothing.
//
// Entries, by module:
//   dlg-download.js  addUrl, fileInfo, progress, complete, properties, refreshAddress, deleteItems,
//                    hasProgressWindow, hasCompleteWindow
//   dlg-options.js   options, folderPicker, pairingPrompt, shutdownCountdown
//   dlg-tools.js     scheduler, speedLimiter, stats, about, shortcuts, batch, video
export const dialogs = {};

export function addDialogs(entries) {
  for (const [name, fn] of Object.entries(entries)) {
    if (typeof fn === 'function') dialogs[name] = fn;
  }
}

// Calls a dialog's entry point when it exists; gives undefined otherwise.
export function openDialog(name, ...args) {
  const fn = dialogs[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

// The dialog modules, loaded by the start-up before it opens a route or the main window. Each is
// expected to call addDialogs when it loads.
export const dialogModules = ['./dlg-download.js', './dlg-options.js', './dlg-tools.js'];

export async function loadDialogs() {
  for (const path of dialogModules) await import(path);
}
