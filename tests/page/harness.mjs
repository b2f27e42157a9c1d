// Drives the launcher page in Debian's Chromium. A stand-in bridge, installed before the page's own
// scripts, logs every call and event registration, answers commands from fixtures or leaves them open for
// the test to settle in any order, rejects with plain strings, and emits events. Playwright's clock
// stands in for the page's timers, so no test waits on real time.
import { after, before } from "node:test";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));

// Chromium cannot start its sandbox as root; as any other user, as a player runs it, it keeps it (Playwright
// turns it off unless told otherwise).
const SANDBOXED = process.getuid() !== 0;
export const CHROMIUM_ARGS = [
  ...(SANDBOXED ? [] : ["--no-sandbox"]),
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function fixture(name) {
  return JSON.parse(readFileSync(join(here, "fixtures", `${name}.json`), "utf8"));
}

// Runs in the page, before any of its scripts.
function installBridge({ replies, baseSelect, listenError }) {
  const log = [];
  const open = new Map();
  const handlers = new Map();
  const waiters = [];
  let next = 0;

  const notify = () => {
    for (const waiter of [...waiters]) {
      const found = log.filter((entry) => entry.cmd === waiter.cmd || entry.key === waiter.cmd);
      if (found.length >= waiter.count) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(found[waiter.count - 1].index);
      }
    }
  };
  const settle = (index, reply) => {
    const call = open.get(index);
    if (!call) throw new Error(`call ${index} is not open`);
    open.delete(index);
    log[index].settled = "error" in reply ? "rejected" : "resolved";
    if ("error" in reply) call.reject(reply.error);
    else call.resolve(structuredClone(reply.value));
  };

  if (!baseSelect) {
    const supports = CSS.supports.bind(CSS);
    CSS.supports = (...query) => (query.join(":").includes("base-select") ? false : supports(...query));
  }

  window.ulvenardBridge = {
    invoke(cmd, args) {
      const index = next++;
      // A Friends call is also known by its operation ("friends snapshot"), for replies and waiting alike.
      const key = cmd === "friends_request" ? `friends ${args?.action?.op}` : cmd;
      // views: whether the page's views were shown when the call went out (its frame is from the start).
      const views = document.querySelector("main")?.hidden === false;
      log.push({ index, cmd, key, args: args === undefined ? "(none)" : structuredClone(args), settled: "open", views });
      const promise = new Promise((resolve, reject) => open.set(index, { resolve, reject }));
      const reply = replies[key] ?? replies[cmd];
      if (reply) queueMicrotask(() => settle(index, reply));
      notify();
      return promise;
    },
    listen(event, handler) {
      const index = next++;
      const views = document.querySelector("main")?.hidden === false;
      log.push({ index, cmd: `listen ${event}`, key: `listen ${event}`, args: "(none)", settled: "resolved", views });
      notify();
      if (listenError !== undefined) return Promise.reject(listenError);
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return Promise.resolve();
    },
  };

  window.__bridge = {
    log: () => structuredClone(log),
    setReply(cmd, reply) {
      if (reply === null) delete replies[cmd];
      else replies[cmd] = reply;
    },
    // The index of the count-th call of cmd, once it has been made.
    waitFor(cmd, count) {
      return new Promise((resolve) => {
        waiters.push({ cmd, count, resolve });
        notify();
      });
    },
    settle,
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload: structuredClone(payload) });
    },
  };
}

export class Launcher {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.errors = [];
    page.on("pageerror", (error) => this.errors.push(String(error)));
  }

  // Every bridge call so far, the Friends module's included.
  async log() {
    return this.page.evaluate(() => window.__bridge.log());
  }

  // The launcher's own calls: the Friends module polls on a schedule of its own, so its friends_request
  // calls are left out here and read through friendsActions.
  async launcherLog() {
    return (await this.log()).filter((entry) => entry.cmd !== "friends_request");
  }

  // [command, arguments] of every launcher call so far, in order.
  async calls() {
    return (await this.launcherLog()).map((entry) => [entry.cmd, entry.args]);
  }

  async commands() {
    return (await this.launcherLog()).map((entry) => entry.cmd);
  }

  // The action of every friends_request so far, in order.
  async friendsActions() {
    return (await this.log()).filter((entry) => entry.cmd === "friends_request").map((entry) => entry.args.action);
  }

  async waitFor(cmd, count = 1) {
    return this.page.evaluate(([name, n]) => window.__bridge.waitFor(name, n), [cmd, count]);
  }

  async resolve(index, value) {
    await this.page.evaluate(([i, v]) => window.__bridge.settle(i, { value: v }), [index, value]);
  }

  async reject(index, text) {
    await this.page.evaluate(([i, t]) => window.__bridge.settle(i, { error: t }), [index, text]);
  }

  // Answers the next call of cmd as soon as it is made.
  async answer(cmd, value, count = 1) {
    await this.resolve(await this.waitFor(cmd, count), value);
  }

  async setReply(cmd, reply) {
    await this.page.evaluate(([c, r]) => window.__bridge.setReply(c, r), [cmd, reply]);
  }

  async emit(payload, event = "download-progress") {
    await this.page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
  }

  // The page is idle once it has a status, the game does not run and no action is busy: only then is the
  // install-location button enabled.
  async idle() {
    await this.page.waitForFunction(() => !document.getElementById("choose-destination").disabled);
  }

  // Every launcher call so far has been answered (the Friends module's may stay open); an action whose
  // calls were all answered has ended by the time the page runs its next task.
  async settled() {
    await this.page.waitForFunction(() =>
      window.__bridge.log().every((entry) => entry.cmd === "friends_request" || entry.settled !== "open"),
    );
  }

  async text(selector) {
    return this.page.locator(selector).textContent();
  }

  async hidden(selector) {
    return this.page.locator(selector).evaluate((node) => node.hidden);
  }

  async feedbackState() {
    return this.page.evaluate(() =>
      ["feedback", "settings-feedback"].map((id) => {
        const line = document.getElementById(id);
        return { text: line.textContent, kind: line.dataset.kind ?? null, hidden: line.hidden };
      }),
    );
  }

  async close() {
    await this.context.close();
  }
}

// One browser and one server per test file; each test gets its own context, clock and bridge.
export function useBrowser() {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.profile = mkdtempSync(join(tmpdir(), "ulvenard-page-"));
    shared.browser = await chromium.launch({
      executablePath: process.env.ULVENARD_CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      chromiumSandbox: SANDBOXED,
      args: CHROMIUM_ARGS,
      env: { ...process.env, HOME: shared.profile, XDG_CONFIG_HOME: shared.profile, XDG_CACHE_HOME: shared.profile },
    });
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
    if (shared.profile) rmSync(shared.profile, { recursive: true, force: true });
  });

  // replies: command -> {value} or {error}; a command without one stays open until the test settles it. A
// Friends operation is answered by "friends <op>" before "friends_request".
  shared.open = async ({
    replies = {},
    baseSelect = false,
    listenError,
    friendsStandIn = false,
    timezoneId = "UTC",
    locale = "en-US",
    viewport = { width: 1280, height: 800 },
  } = {}) => {
    const context = await shared.browser.newContext({ timezoneId, locale, viewport });
    // Paused, so that the page's timers move only when a test runs the clock on.
    await context.clock.install({ time: new Date("2026-12-01T12:00:00Z") });
    await context.clock.pauseAt(new Date("2026-12-01T12:00:01Z"));
    await context.addInitScript(installBridge, { replies, baseSelect, listenError });
    if (friendsStandIn) {
      // Records what the Friends module is told, so a test can see every page switch reach it.
      await context.route("**/friends.js", (route) =>
        route.fulfill({
          contentType: "text/javascript",
          body: "window.__friendsShown = [];\nexport function showFriends(visible) { window.__friendsShown.push(visible); }\n",
        }),
      );
    }
    const page = await context.newPage();
    page.setDefaultTimeout(30_000);
    const launcher = new Launcher(page, context);
    await page.goto(`${shared.server.origin}/index.html`);
    return launcher;
  };

  return shared;
}

// The usual start-up replies: a status, a release list, no launcher update and the given notes.
export function startupReplies({ status, releases = [], notes = [] } = {}) {
  return {
    launcher_status: { value: status },
    list_downloads: { value: releases },
    install_launcher_update: { value: null },
    patch_notes: { value: notes },
  };
}
