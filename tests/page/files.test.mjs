// The page files: every picture at its size and kind, the document's structure, and a page that loads
// whole under its policy with nothing from outside the set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";
import { PAGE_PATHS, pageFiles } from "./server.mjs";

const browser = useBrowser();

const PIXELS = {
  "/ulvenard-logo.png": [768, 432],
  "/earth.png": [48, 48],
  "/moon.png": [48, 48],
  "/mars.png": [48, 48],
  "/note-icons/heart.png": [16, 16],
  "/note-icons/cave.png": [16, 16],
  "/note-icons/inventory.png": [24, 24],
  "/note-icons/pickaxe.png": [16, 16],
  "/note-icons/chest.png": [16, 16],
  "/note-icons/sapling.png": [16, 16],
  "/note-icons/sun.png": [32, 32],
  "/note-icons/butterfly.png": [24, 8],
  "/note-icons/home.png": [16, 16],
  "/note-icons/winter.png": [24, 24],
  "/note-icons/wheat.png": [16, 16],
  "/note-icons/daisy.png": [16, 16],
  "/note-icons/rocket.png": [64, 64],
  "/note-icons/map.png": [24, 24],
  "/note-icons/stairs.png": [16, 16],
  "/friends-icons/grass.png": [16, 16],
  "/friends-icons/stone.png": [16, 16],
  "/friends-icons/gold.png": [16, 16],
  "/friends-icons/sun.png": [32, 32],
  "/friends-icons/chat.png": [24, 24],
  "/friends-icons/chat-unread.png": [24, 24],
};

function source(path) {
  return pageFiles().files.find((file) => file.path === path).source;
}

test("the served set is the 32 page files with their types", () => {
  const { files } = pageFiles();
  assert.deepEqual(files.map((file) => file.path).sort(), [...PAGE_PATHS].sort());
  const types = Object.fromEntries(files.map((file) => [file.path, file.type]));
  assert.equal(types["/index.html"], "text/html");
  assert.equal(types["/launcher.js"], "text/javascript");
  assert.equal(types["/friends.js"], "text/javascript");
  assert.equal(types["/launcher.css"], "text/css");
  assert.equal(types["/note-icons/chat.svg"], "image/svg+xml");
  assert.equal(types["/earth.png"], "image/png");
});

test("every PNG is 8-bit RGBA, not interlaced, at its size; the SVGs are 24 by 24", () => {
  for (const [path, [width, height]] of Object.entries(PIXELS)) {
    const bytes = readFileSync(source(path));
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], path);
    assert.equal(bytes.toString("latin1", 12, 16), "IHDR", path);
    assert.deepEqual(
      { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25], interlace: bytes[28] },
      { width, height, depth: 8, colour: 6, interlace: 0 },
      path,
    );
  }
  for (const path of ["/note-icons/multiplayer.svg", "/note-icons/chat.svg"]) {
    const text = readFileSync(source(path), "utf8");
    assert.match(text, /^<svg [^>]*width="24" height="24" viewBox="0 0 24 24"/, path);
  }
  assert.deepEqual(readFileSync(source("/note-icons/sun.png")), readFileSync(source("/friends-icons/sun.png")));
});

test("the document holds no inline script or style", () => {
  const html = readFileSync(source("/index.html"), "utf8");
  assert.match(html, /^<!DOCTYPE html>\n/);
  assert.doesNotMatch(html, /\sstyle=|<style|\son[a-z]+=/i);
  assert.deepEqual([...html.matchAll(/<script\b[^>]*>/g)].map((match) => match[0]), ['<script type="module" src="launcher.js">']);
});

test("the page loads whole under its policy, asking only for its own files", async () => {
  const { requested } = browser.server;
  requested.length = 0;
  const launcher = await browser.open({
    replies: startupReplies({ status: fixture("status-installed"), releases: fixture("releases"), notes: [] }),
  });
  const problems = [];
  launcher.page.on("console", (message) => {
    if (message.location().url.endsWith("/favicon.ico")) return;
    if (message.type() === "error" || message.type() === "warning") problems.push(message.text());
  });
  launcher.page.on("requestfailed", (request) => problems.push(`failed: ${request.url()}`));
  launcher.page.on("response", (response) => {
    if (response.status() !== 200 && !response.url().endsWith("/favicon.ico")) problems.push(`${response.status()}: ${response.url()}`);
  });
  await launcher.idle();
  const pictures = await launcher.page.evaluate(async () => {
    const found = [...document.images];
    await Promise.all(found.map((image) => image.decode().catch(() => {})));
    return found.map((image) => [image.getAttribute("src"), image.naturalWidth > 0]);
  });
  assert.ok(pictures.length >= 6);
  for (const [src, loaded] of pictures) assert.equal(loaded, true, src);

  const response = await launcher.page.goto(`${browser.server.origin}/index.html`);
  assert.equal(
    response.headers()["content-security-policy"],
    "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.invalid",
  );
  await launcher.idle();
  // Chromium asks for a site icon by itself; the page never refers to one.
  for (const path of requested.filter((each) => each !== "/favicon.ico")) assert.ok(PAGE_PATHS.includes(path), path);
  assert.deepEqual(problems, []);
  assert.deepEqual(launcher.errors, []);
  await launcher.close();
});

test("the policy refuses what the page must never do", async () => {
  const launcher = await browser.open({ replies: startupReplies({ status: fixture("status-installed") }) });
  await launcher.idle();
  const refused = await launcher.page.evaluate(() => {
    const script = document.createElement("script");
    script.textContent = "window.__inline = true;";
    document.body.append(script);
    const styled = document.createElement("div");
    styled.setAttribute("style", "display: none");
    document.body.append(styled);
    return { inline: window.__inline === true, styleApplied: getComputedStyle(styled).display === "none" };
  });
  assert.equal(refused.inline, false);
  assert.equal(refused.styleApplied, false);
  await launcher.close();
});
