// Start-up: what the page asks for, in which order, and how each failure shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const nothingInstalled = fixture("status-nothing-installed");
const installedStatus = fixture("status-installed");
const releases = fixture("releases");

async function isBusy(launcher) {
  // With a status that says the game is not running, this button is disabled only while an action runs.
  return launcher.page.locator("#choose-destination").isDisabled();
}

test("asks for the status first, then the update, the release list and the notes together", async () => {
  const launcher = await browser.open({ replies: {} });
  const statusCall = await launcher.waitFor("launcher_status");
  assert.deepEqual(await launcher.calls(), [
    ["listen download-progress", "(none)"],
    ["launcher_status", "(none)"],
  ]);
  assert.equal(await launcher.text("#play-detail"), "Checking for releases…");
  assert.equal(await launcher.page.locator("#open-settings").isDisabled(), true);

  await launcher.resolve(statusCall, installedStatus);
  const update = await launcher.waitFor("install_launcher_update");
  const list = await launcher.waitFor("list_downloads");
  const notes = await launcher.waitFor("patch_notes");
  assert.deepEqual(await launcher.calls(), [
    ["listen download-progress", "(none)"],
    ["launcher_status", "(none)"],
    ["install_launcher_update", "(none)"],
    ["list_downloads", { catalog: null }],
    ["patch_notes", "(none)"],
  ]);

  // The action lasts until the last of the three settles, in whatever order they answer.
  assert.equal(await isBusy(launcher), true);
  await launcher.resolve(notes, []);
  assert.equal(await isBusy(launcher), true);
  await launcher.resolve(update, null);
  assert.equal(await isBusy(launcher), true);
  assert.equal(await launcher.page.locator("#primary").isDisabled(), true);
  await launcher.resolve(list, releases);
  assert.equal(await isBusy(launcher), false);
  assert.equal(await launcher.page.locator("#primary").isDisabled(), false);
  assert.equal(await launcher.page.locator("#open-settings").isDisabled(), false);
  // Nothing was ever written to the message lines.
  assert.deepEqual(await launcher.feedbackState(), [
    { text: "", kind: null, hidden: false },
    { text: "", kind: null, hidden: false },
  ]);
  assert.deepEqual(launcher.errors, []);
  await launcher.close();
});

test("draws its frame at once and its views once the status is read, as the next requests go out", async () => {
  const launcher = await browser.open({ replies: {} });
  const statusCall = await launcher.waitFor("launcher_status");
  const footerAtFoot = () =>
    launcher.page.evaluate(() => document.querySelector(".footer").getBoundingClientRect().bottom === window.innerHeight);
  // Before the status: the header with its tabs and the footer at the window's foot, nothing between them.
  assert.equal(await launcher.page.locator("#tab-play").isVisible(), true);
  assert.equal(await launcher.page.locator("#open-settings").isVisible(), true);
  assert.equal(await launcher.page.locator("#open-settings").isDisabled(), true);
  assert.equal(await footerAtFoot(), true);
  for (const selector of ["#primary", "#play-target-fallback", "#play-detail", "#recent-title"]) {
    assert.equal(await launcher.page.locator(selector).isVisible(), false, selector);
  }
  const log = await launcher.log();
  assert.deepEqual(
    log.slice(0, 3).map((entry) => [entry.key, entry.views]),
    [
      ["friends notifications", false],
      ["listen download-progress", false],
      ["launcher_status", false],
    ],
  );

  // What the views showed the moment they appeared, and which requests had gone out by then: the three that
  // follow the status leave in the same turn, before any layout of the views can hold them back.
  await launcher.page.evaluate(() => {
    const main = document.querySelector("main");
    window.__atViews = new Promise((resolve) => {
      new MutationObserver((_, observer) => {
        if (main.hidden) return;
        observer.disconnect();
        resolve({
          primary: document.getElementById("primary").textContent,
          detail: document.getElementById("play-detail").hidden,
          asked: window.__bridge.log().map((entry) => entry.key),
        });
      }).observe(main, { attributes: true, attributeFilter: ["hidden"] });
    });
  });
  await launcher.resolve(statusCall, installedStatus);
  const atViews = await launcher.page.evaluate(() => window.__atViews);
  assert.equal(atViews.primary, "Play");
  assert.equal(atViews.detail, true);
  for (const request of ["install_launcher_update", "list_downloads", "patch_notes"]) {
    assert.equal(atViews.asked.includes(request), true, request);
  }
  assert.equal(await launcher.page.locator("#primary").isVisible(), true);
  assert.equal(await footerAtFoot(), true);
  assert.deepEqual(launcher.errors, []);
  await launcher.close();
});

test("takes the developer source from the status and asks that catalog", async () => {
  const status = { ...installedStatus, download_catalog: "/home/player/preview.json", source: "/home/player/preview.json" };
  const launcher = await browser.open({ replies: startupReplies({ status, releases }) });
  await launcher.idle();
  assert.deepEqual((await launcher.calls()).find(([cmd]) => cmd === "list_downloads"), [
    "list_downloads",
    { catalog: "/home/player/preview.json" },
  ]);
  await launcher.close();
});

test("a status that cannot be read is shown and nothing else is asked", async () => {
  const launcher = await browser.open({ replies: { launcher_status: { error: "Could not read install.json." } } });
  await launcher.page.waitForFunction(() => document.getElementById("feedback").textContent !== "");
  await launcher.page.clock.runFor(6000);
  assert.deepEqual(await launcher.commands(), ["listen download-progress", "launcher_status"]);
  assert.deepEqual(await launcher.feedbackState(), [
    { text: "Could not read install.json.", kind: "error", hidden: false },
    { text: "Could not read install.json.", kind: "error", hidden: false },
  ]);
  assert.equal(await launcher.text("#play-detail"), "Checking for releases…");
  // The views show what they show without a status, rather than staying back for one that never comes.
  assert.equal(await launcher.page.locator("#play-detail").isVisible(), true);
  assert.equal(await launcher.page.locator("#primary").isDisabled(), true);
  assert.equal(await launcher.page.locator("#open-settings").isDisabled(), true);
  await launcher.close();
});

test("an event registration that fails is shown and the status is never asked", async () => {
  const launcher = await browser.open({ replies: {}, listenError: "The bridge refused the event." });
  await launcher.page.waitForFunction(() => document.getElementById("feedback").textContent !== "");
  assert.deepEqual(await launcher.commands(), ["listen download-progress"]);
  assert.equal(await launcher.text("#feedback"), "The bridge refused the event.");
  assert.equal(await launcher.page.locator("#feedback").isVisible(), true);
  assert.equal(await launcher.page.locator("#play-detail").isVisible(), true);
  await launcher.close();
});

test("a failed notes request ends the action at once; later progress stays hidden", async () => {
  const launcher = await browser.open({
    replies: { launcher_status: { value: installedStatus }, patch_notes: { error: "The notes are unavailable." } },
  });
  const update = await launcher.waitFor("install_launcher_update");
  const list = await launcher.waitFor("list_downloads");
  await launcher.idle();
  assert.deepEqual(await launcher.feedbackState(), [
    { text: "The notes are unavailable.", kind: "error", hidden: false },
    { text: "The notes are unavailable.", kind: "error", hidden: false },
  ]);

  await launcher.emit({ label: "Downloading launcher update", bytes: 10, total: 100 });
  assert.equal(await launcher.hidden("#download-status"), true);
  assert.equal(await launcher.hidden("#feedback"), false);

  // The other two finish on their own; the update's failure is silent now that no bar shows.
  await launcher.resolve(list, releases);
  await launcher.reject(update, "Launcher update failed.");
  assert.equal(await launcher.text("#feedback"), "The notes are unavailable.");
  assert.equal(await launcher.page.locator("#recent-notes > *").count(), 0);
  await launcher.close();
});

test("an update failure is shown only once its download had begun", async () => {
  await test("before any progress: silent", async () => {
    const launcher = await browser.open({
      replies: { ...startupReplies({ status: installedStatus, releases }), install_launcher_update: { error: "No network." } },
    });
    await launcher.idle();
    assert.equal(await launcher.text("#feedback"), "");
    await launcher.close();
  });

  await test("while the bar shows: the error stays after the action", async () => {
    const replies = startupReplies({ status: installedStatus, releases });
    delete replies.install_launcher_update;
    const launcher = await browser.open({ replies });
    const update = await launcher.waitFor("install_launcher_update");
    await launcher.emit({ label: "Downloading launcher update", bytes: 0, total: null });
    assert.equal(await launcher.hidden("#download-status"), false);
    assert.equal(await launcher.hidden("#feedback"), true);
    await launcher.reject(update, "The launcher update's signature does not verify.");
    await launcher.idle();
    assert.equal(await launcher.hidden("#download-status"), true);
    assert.deepEqual(await launcher.feedbackState(), [
      { text: "The launcher update's signature does not verify.", kind: "error", hidden: false },
      { text: "The launcher update's signature does not verify.", kind: "error", hidden: false },
    ]);
    await launcher.close();
  });
});

test("a release list that fails is silent with versions installed and shown without", async () => {
  const failing = { list_downloads: { error: "Could not download the release catalog." } };

  const withInstalls = await browser.open({
    replies: { ...startupReplies({ status: installedStatus }), ...failing },
  });
  await withInstalls.idle();
  assert.equal(await withInstalls.text("#feedback"), "");
  assert.equal(await withInstalls.text("#play-detail"), "Offline · Installed versions available");
  await withInstalls.close();

  const withoutInstalls = await browser.open({
    replies: { ...startupReplies({ status: nothingInstalled }), ...failing },
  });
  await withoutInstalls.idle();
  assert.deepEqual((await withoutInstalls.feedbackState())[0], {
    text: "Could not download the release catalog.",
    kind: "error",
    hidden: false,
  });
  assert.equal(await withoutInstalls.text("#play-detail"), "Release catalog unavailable");
  await withoutInstalls.close();
});

test("without official downloads or a developer source the list is empty and not offline", async () => {
  const status = { ...nothingInstalled, official_downloads: false };
  const launcher = await browser.open({ replies: startupReplies({ status }) });
  await launcher.idle();
  assert.equal((await launcher.commands()).includes("list_downloads"), false);
  assert.equal((await launcher.commands()).includes("list_releases"), false);
  assert.equal(await launcher.hidden("#play-detail"), true);
  assert.equal(await launcher.hidden("#developer-sources"), false);
  await launcher.close();
});

test("an archive recorded in the status is listed through list_releases", async () => {
  const status = { ...nothingInstalled, official_downloads: false, archive: "/home/player/archive" };
  const launcher = await browser.open({
    replies: { ...startupReplies({ status }), list_releases: { value: [{ version: "0.7.0-alpha", source: "/a/0.7.0-alpha" }] } },
  });
  await launcher.idle();
  assert.deepEqual((await launcher.calls()).find(([cmd]) => cmd === "list_releases"), [
    "list_releases",
    { root: "/home/player/archive" },
  ]);
  assert.equal(await launcher.text("#source"), "/home/player/archive");
  await launcher.close();
});

// The launcher's test build waits for this mark before a test may press anything.
test("the page marks its start-up finished once the action has ended and the release list is drawn", async (t) => {
  const marker = (launcher) => launcher.page.evaluate(() => document.documentElement.dataset.startUp ?? null);
  // What the page showed at the moment the mark appeared.
  const watch = (launcher) =>
    launcher.page.evaluate(() => {
      window.__atMark = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (document.documentElement.dataset.startUp === undefined) return;
          observer.disconnect();
          resolve({
            mark: document.documentElement.dataset.startUp,
            busy: document.getElementById("choose-destination").disabled,
            primary: document.getElementById("primary").disabled,
          });
        });
        observer.observe(document.documentElement, { attributes: true });
      });
    });
  const atMark = (launcher) => launcher.page.evaluate(() => window.__atMark);

  await t.test("after the last of the three answers, with the action ended", async () => {
    const replies = startupReplies({ status: nothingInstalled, releases });
    delete replies.patch_notes;
    const launcher = await browser.open({ replies });
    const notes = await launcher.waitFor("patch_notes");
    assert.equal(await marker(launcher), null);
    await watch(launcher);
    await launcher.resolve(notes, []);
    assert.deepEqual(await atMark(launcher), { mark: "finished", busy: false, primary: false });
    await launcher.close();
  });

  await t.test("after a failed notes request, only once the release list has come", async () => {
    const launcher = await browser.open({
      replies: {
        launcher_status: { value: nothingInstalled },
        install_launcher_update: { value: null },
        patch_notes: { error: "The notes are unavailable." },
      },
    });
    const list = await launcher.waitFor("list_downloads");
    await launcher.idle();
    assert.equal(await marker(launcher), null);
    // Without the list there is nothing to install yet.
    assert.equal(await launcher.page.locator("#primary").isDisabled(), true);
    await watch(launcher);
    await launcher.resolve(list, releases);
    assert.deepEqual(await atMark(launcher), { mark: "finished", busy: false, primary: false });
    await launcher.close();
  });

  await t.test("after a failed event registration, which asks nothing more", async () => {
    const launcher = await browser.open({ replies: {}, listenError: "The bridge refused the event." });
    await launcher.page.waitForFunction(() => document.documentElement.dataset.startUp === "finished");
    assert.deepEqual(await launcher.commands(), ["listen download-progress"]);
    await launcher.close();
  });
});
