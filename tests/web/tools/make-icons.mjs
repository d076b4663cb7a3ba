// Draws the product mark of web/static/icon.svg into the raster icons the program serves:
// favicon.ico (16, 32 and 48 pixels, 32-bit colour) and icon-192.png, icon-512.png. Run by hand
// after a change of icon.svg:  node tests/web/tools/make-icons.mjs
import fs from 'node:fs/promises';
import path from 'node:path';

import {launch} from '../support/browser.mjs';
import {STATIC_DIR} from '../support/stub-server.mjs';

const svg = await fs.readFile(path.join(STATIC_DIR, 'icon.svg'), 'utf8');
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><title>icons</title>');
  const drawn = await page.evaluate(async (source) => {
    const img = new Image();
    img.src = 'data:image/svg+xml;base64,' + btoa(source);
    await img.decode();
    const draw = (size) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = size;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0, size, size);
      return canvas;
    };
    const png = (size) => draw(size).toDataURL('image/png').split(',')[1];
    const rgba = (size) =>
        Array.from(draw(size).getContext('2d').getImageData(0, 0, size, size).data);
    return {
      png192: png(192),
      png512: png(512),
      ico: [16, 32, 48].map((s) => ({size: s, rgba: rgba(s)}))
    };
  }, svg);

  await fs.writeFile(path.join(STATIC_DIR, 'icon-192.png'), Buffer.from(drawn.png192, 'base64'));
  await fs.writeFile(path.join(STATIC_DIR, 'icon-512.png'), Buffer.from(drawn.png512, 'base64'));

  // ICO: a directory of BMP images, each a BITMAPINFOHEADER, bottom-up BGRA rows and a 1-bit
  // AND mask (all zero: the alpha channel decides).
  const images = drawn.ico.map(({size, rgba}) => {
    const header = Buffer.alloc(40);
    header.writeUInt32LE(40, 0);
    header.writeInt32LE(size, 4);
    header.writeInt32LE(size * 2, 8);
    header.writeUInt16LE(1, 12);
    header.writeUInt16LE(32, 14);
    header.writeUInt32LE(size * size * 4, 20);
    const pixels = Buffer.alloc(size * size * 4);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        const src = ((size - 1 - y) * size + x) * 4;
        const dst = (y * size + x) * 4;
        pixels[dst] = rgba[src + 2];
        pixels[dst + 1] = rgba[src + 1];
        pixels[dst + 2] = rgba[src];
        pixels[dst + 3] = rgba[src + 3];
      }
    }
    const maskRow = Math.ceil(size / 32) * 4;
    return {size, data: Buffer.concat([header, pixels, Buffer.alloc(maskRow * size)])};
  });
  const dir = Buffer.alloc(6 + 16 * images.length);
  dir.writeUInt16LE(0, 0);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(images.length, 4);
  let offset = dir.length;
  images.forEach((img, i) => {
    const at = 6 + 16 * i;
    dir.writeUInt8(img.size, at);
    dir.writeUInt8(img.size, at + 1);
    dir.writeUInt16LE(1, at + 4);
    dir.writeUInt16LE(32, at + 6);
    dir.writeUInt32LE(img.data.length, at + 8);
    dir.writeUInt32LE(offset, at + 12);
    offset += img.data.length;
  });
  await fs.writeFile(
      path.join(STATIC_DIR, 'favicon.ico'), Buffer.concat([dir, ...images.map((i) => i.data)]));
  console.log('icons written to', STATIC_DIR);
} finally {
  await browser.close();
}
