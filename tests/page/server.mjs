// Serves the launcher's page files to Chromium from a loopback origin, with the types and headers the
// launcher itself sends. The build writes the list of embedded files into page_files.json; without one (a
// tree that has not been built yet) the same 32 files are served from ui/ with the same policy.
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_FOLDER = resolve(here, "../../ui");

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.invalid";

export const PAGE_PATHS = [
  "/index.html",
  "/launcher.js",
  "/friends.js",
  "/launcher.css",
  "/friends.css",
  "/ulvenard-logo.png",
  "/earth.png",
  "/moon.png",
  "/mars.png",
  "/note-icons/heart.png",
  "/note-icons/cave.png",
  "/note-icons/inventory.png",
  "/note-icons/pickaxe.png",
  "/note-icons/chest.png",
  "/note-icons/sapling.png",
  "/note-icons/sun.png",
  "/note-icons/butterfly.png",
  "/note-icons/home.png",
  "/note-icons/winter.png",
  "/note-icons/wheat.png",
  "/note-icons/daisy.png",
  "/note-icons/rocket.png",
  "/note-icons/multiplayer.svg",
  "/note-icons/chat.svg",
  "/note-icons/map.png",
  "/note-icons/stairs.png",
  "/friends-icons/grass.png",
  "/friends-icons/stone.png",
  "/friends-icons/gold.png",
  "/friends-icons/sun.png",
  "/friends-icons/chat.png",
  "/friends-icons/chat-unread.png",
];

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

function builtInTable() {
  return PAGE_PATHS.map((path) => ({
    path,
    source: join(UI_FOLDER, path),
    type: TYPES[path.slice(path.lastIndexOf("."))],
    headers: path === "/index.html" ? { "Content-Security-Policy": CONTENT_SECURITY_POLICY } : {},
  }));
}

export function pageFiles() {
  const manifest = process.env.ULVENARD_PAGE_MANIFEST;
  if (manifest && existsSync(manifest)) {
    return { files: JSON.parse(readFileSync(manifest, "utf8")).files, from: manifest };
  }
  return { files: builtInTable(), from: "built-in table" };
}

// Every request is answered from the table, read afresh so that a test sees the files as they are now;
// a path outside it gets 404, so a page that asks for anything else fails visibly.
export async function startServer() {
  const { files, from } = pageFiles();
  const byPath = new Map(files.map((file) => [file.path, file]));
  const requested = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    requested.push(path);
    const file = byPath.get(path);
    if (!file) {
      response.writeHead(404, { "Content-Type": "text/plain" });
      response.end("not a page file");
      return;
    }
    response.writeHead(200, { "Content-Type": file.type, "Cache-Control": "no-store", ...file.headers });
    response.end(readFileSync(file.source));
  });
  await new Promise((resolvePromise) => server.listen(0, "127.0.0.1", resolvePromise));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    files,
    from,
    requested,
    close: () => new Promise((resolvePromise) => server.close(resolvePromise)),
  };
}
