// QR codes made and read by tools outside the browser: qrencode draws them, zbarimg reads them.
'use strict';
const fs = require('node:fs');
const { execFileSync, spawnSync } = require('node:child_process');
const { PNG } = require('pngjs');

// A PNG file of the text's QR code, 8 pixels a module.
function qrPng(text, file) {
  execFileSync('qrencode', ['-s', '8', '-m', '4', '-o', file, text]);
  return file;
}

// A y4m video of a few still frames: the PNG, centred on a white 640×480 picture. Chromium's fake
// camera plays such a file in a loop.
function y4mFromPng(pngFile, file) {
  const image = PNG.sync.read(fs.readFileSync(pngFile));
  const width = 640, height = 480;
  if (image.width > width || image.height > height) throw new Error('QR image larger than the video');
  const luma = Buffer.alloc(width * height, 255);
  const left = (width - image.width) >> 1, top = (height - image.height) >> 1;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const i = (y * image.width + x) * 4;
      luma[(top + y) * width + left + x] = Math.round(0.299 * image.data[i] + 0.587 * image.data[i + 1] +
        0.114 * image.data[i + 2]);
    }
  }
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), luma, chroma]);
  fs.writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`),
    frame, frame, frame]));
  return file;
}

// The exact bytes of the one QR code in a PNG, or null when zbarimg finds none.
function readQr(pngFile) {
  const result = spawnSync('zbarimg', ['-q', '--raw', '-Sbinary', pngFile]);
  if (result.status === 4) return null;
  if (result.status !== 0) throw new Error(`zbarimg failed (${result.status}): ${result.stderr}`);
  return result.stdout.toString('utf8');
}

// A white PNG of the given size, with no code in it.
function blankPng(file, width = 200, height = 200) {
  const image = new PNG({ width, height });
  image.data.fill(255);
  fs.writeFileSync(file, PNG.sync.write(image));
  return file;
}

module.exports = { qrPng, y4mFromPng, readQr, blankPng };
