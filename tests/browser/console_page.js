// What an operator reads off the console page, for the browser tests: the band, the controls'
// answers, and the band's pixels as Chromium drew them.
'use strict';
const { waitUntil } = require('./harness');

const text = (page, id) => page.locator('#' + id).textContent();

async function bandWord(page) { return text(page, 'band-word'); }

// Waits until the band says `word`; returns how long that took, in ms.
async function waitForBand(page, word, timeoutMs = 10000) {
  const start = Date.now();
  await waitUntil(async () => (await bandWord(page)) === word, 'the band to say ' + word, timeoutMs);
  return Date.now() - start;
}

async function openConsole(browser, url, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage({ viewport });
  await page.goto(url);
  return page;
}

// The band's pixels as drawn, one in every 3 × 3, as [r, g, b] triples.
async function bandPixels(page) {
  const png = await page.locator('#band').screenshot();
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const image = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, image.width, image.height).data;
    const out = [];
    for (let y = 0; y < image.height; y += 3) {
      for (let x = 0; x < image.width; x += 3) {
        const i = (y * image.width + x) * 4;
        out.push([data[i], data[i + 1], data[i + 2]]);
      }
    }
    return out;
  }, png.toString('base64'));
}

// The share of pixels whose colours are far apart (Euclidean distance over 100 of 441).
function differingShare(a, b) {
  const n = Math.min(a.length, b.length);
  let differ = 0;
  for (let i = 0; i < n; ++i) {
    const d = Math.hypot(a[i][0] - b[i][0], a[i][1] - b[i][1], a[i][2] - b[i][2]);
    if (d > 100) ++differ;
  }
  return differ / n;
}

// The share of pixels that are green: clearly more green than red and blue.
function greenShare(pixels) {
  return pixels.filter(([r, g, b]) => g > 90 && g > r * 1.5 && g > b * 1.4).length / pixels.length;
}

module.exports = { text, bandWord, waitForBand, openConsole, bandPixels, differingShare, greenShare };
