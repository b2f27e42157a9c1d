// The settings dialog: what it shows, the install location, launch at sign-in and the developer sources.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const nothingInstalled = fixture("status-nothing-installed");
const installedStatus = fixture("status-installed");
const releases = fixture("releases");

async function openSettings(status, extra = {}) {
  const launcher = await browser.open({ replies: { ...startupReplies({ status, releases }), ...extra } });
  await launcher.waitFor("patch_notes");
  await launcher.settled();
  launcher.startUpCalls = (await launcher.calls()).length;
  await launcher.page.click("#open-settings");
  return launcher;
}

async function settingsState(launcher) {
  return launcher.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      open: $("settings").open,
      version: $("launcher-version").textContent,
      destination: [$("destination").textContent, $("destination").title],
      startup: $("startup-setting").hidden ? "hidden" : `${$("launch-at-startup").checked ? "ticked" : "empty"}${$("launch-at-startup").disabled ? " (off)" : ""}`,
      sources: $("developer-sources").hidden ? "hidden" : $("source").textContent,
      locked: ["choose-destination", "choose-archive", "choose-source", "choose-download"].map((id) => $(id).disabled),
    };
  });
}

async function callsAfterStartUp(launcher) {
  return (await launcher.calls()).slice(launcher.startUpCalls);
}

test("the dialog shows the status and opens only once there is one", async (t) => {
  const cases = [
    {
      name: "sign-in start on",
      status: installedStatus,
      expect: { startup: "ticked", sources: "hidden", locked: [false, false, false, false] },
    },
    {
      name: "sign-in start off",
      status: nothingInstalled,
      expect: { startup: "empty", sources: "hidden", locked: [false, false, false, false] },
    },
    {
      name: "sign-in start unreadable",
      status: { ...installedStatus, launch_at_startup: null },
      expect: { startup: "hidden", sources: "hidden", locked: [false, false, false, false] },
    },
    {
      name: "sign-in start missing from the status",
      status: Object.fromEntries(Object.entries(installedStatus).filter(([key]) => key !== "launch_at_startup")),
      expect: { startup: "hidden", sources: "hidden", locked: [false, false, false, false] },
    },
    {
      name: "developer sources offered, an archive in use",
      status: { ...nothingInstalled, official_downloads: false, archive: "/home/player/archive", source: "/home/player/export" },
      expect: { startup: "empty", sources: "/home/player/archive", locked: [false, false, false, false] },
    },
    {
      name: "the game running: the checkbox still changes, the buttons do not",
      status: { ...installedStatus, running: true, official_downloads: false },
      expect: { startup: "ticked", sources: "", locked: [true, true, true, true] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const launcher = await openSettings(c.status, { list_releases: { value: [] } });
      assert.deepEqual(await settingsState(launcher), {
        open: true,
        version: installedStatus.launcher_version,
        destination: ["/home/player/Games", "/home/player/Games"],
        ...c.expect,
      });
      await launcher.page.click("#close-settings");
      assert.equal((await settingsState(launcher)).open, false);
      await launcher.close();
    });
  }

  await t.test("without a status the Settings button stays disabled", async () => {
    const launcher = await browser.open({ replies: {} });
    await launcher.waitFor("launcher_status");
    assert.equal(await launcher.page.locator("#open-settings").isDisabled(), true);
    await launcher.close();
  });
});

test("changing the install location", async (t) => {
  const title = "Choose the folder for new Ulvenard installations";

  await t.test("a cancelled picker changes nothing and says nothing", async () => {
    const launcher = await openSettings(installedStatus, { choose_folder: { value: null } });
    await launcher.page.click("#choose-destination");
    await launcher.idle();
    assert.deepEqual(await callsAfterStartUp(launcher), [["choose_folder", { title }]]);
    assert.equal(await launcher.text("#settings-feedback"), "");
    await launcher.close();
  });

  await t.test("a chosen folder is stored, then shown from the status", async () => {
    const launcher = await openSettings(installedStatus, {
      choose_folder: { value: "/mnt/games" },
      manage_installation: { value: null },
    });
    await launcher.setReply("launcher_status", { value: { ...installedStatus, parent: "/mnt/games" } });
    await launcher.page.click("#choose-destination");
    await launcher.idle();
    assert.deepEqual(await callsAfterStartUp(launcher), [
      ["choose_folder", { title }],
      ["manage_installation", { action: "location", path: "/mnt/games" }],
      ["launcher_status", "(none)"],
    ]);
    assert.deepEqual((await settingsState(launcher)).destination, ["/mnt/games", "/mnt/games"]);
    assert.equal(await launcher.text("#settings-feedback"), "");
    await launcher.close();
  });

  await t.test("a refused folder keeps the old line and shows the refusal", async () => {
    const refusal = "Choose the parent folder where the launcher should create its Ulvenard folder.";
    const launcher = await openSettings(installedStatus, {
      choose_folder: { value: "/home/player/Games/Ulvenard" },
      manage_installation: { error: refusal },
    });
    await launcher.page.click("#choose-destination");
    await launcher.idle();
    assert.deepEqual((await callsAfterStartUp(launcher)).map(([cmd]) => cmd), ["choose_folder", "manage_installation"]);
    assert.deepEqual((await settingsState(launcher)).destination, ["/home/player/Games", "/home/player/Games"]);
    assert.deepEqual((await launcher.feedbackState())[1], { text: refusal, kind: "error", hidden: false });
    await launcher.close();
  });
});

test("launch at sign-in follows the reply and says so for 6,000 ms", async () => {
  const launcher = await openSettings({ ...installedStatus, running: true });
  await launcher.setReply("set_launch_at_startup", { value: false });
  await launcher.page.click("#startup-setting span");
  await launcher.page.waitForFunction(() => document.getElementById("settings-feedback").textContent !== "");
  assert.deepEqual(await callsAfterStartUp(launcher), [["set_launch_at_startup", { enabled: false }]]);
  assert.equal((await settingsState(launcher)).startup, "empty");
  assert.deepEqual((await launcher.feedbackState())[1], { text: "Launch at sign-in disabled.", kind: "", hidden: false });

  await launcher.setReply("set_launch_at_startup", { value: true });
  await launcher.page.click("#launch-at-startup");
  await launcher.page.waitForFunction(() => document.getElementById("settings-feedback").textContent === "Launch at sign-in enabled.");
  assert.equal((await settingsState(launcher)).startup, "ticked");
  // The status is not read again: the reply is what is shown.
  assert.equal((await launcher.commands()).filter((cmd) => cmd === "launcher_status").length, 1);
  await launcher.page.clock.runFor(6_000);
  assert.equal(await launcher.text("#settings-feedback"), "");
  await launcher.close();
});

test("a failed sign-in change puts the tick back and shows the error", async () => {
  const text = "Could not change launch at sign-in. Permission denied";
  const launcher = await openSettings(installedStatus, { set_launch_at_startup: { error: text } });
  await launcher.page.click("#launch-at-startup");
  await launcher.idle();
  assert.equal((await settingsState(launcher)).startup, "ticked");
  assert.deepEqual((await launcher.feedbackState())[1], { text, kind: "error", hidden: false });
  await launcher.close();
});

test("the checkbox is disabled while an action runs", async () => {
  const launcher = await openSettings(installedStatus);
  await launcher.page.click("#choose-destination");
  await launcher.waitFor("choose_folder");
  assert.equal((await settingsState(launcher)).startup, "ticked (off)");
  await launcher.close();
});

test("choosing a developer source", async (t) => {
  const status = { ...nothingInstalled, official_downloads: false };
  const sources = [
    {
      name: "an archive folder lists its builds",
      button: "#choose-archive",
      pick: "/home/player/archive",
      expect: [
        ["choose_folder", { title: "Choose an Ulvenard archive", catalog: false }],
        ["list_releases", { root: "/home/player/archive" }],
      ],
      firstRow: "0.7.0-alpha",
    },
    {
      name: "a preview catalog file lists its releases",
      button: "#choose-download",
      pick: "/home/player/preview.json",
      expect: [
        ["choose_folder", { title: "Choose an Ulvenard catalog", catalog: true }],
        ["list_downloads", { catalog: "/home/player/preview.json" }],
      ],
      firstRow: "0.8.0-alpha",
    },
    {
      name: "a single export is installed at once and leaves the list empty",
      button: "#choose-source",
      pick: "/home/player/export",
      expect: [
        ["choose_folder", { title: "Choose an Ulvenard source", catalog: false }],
        ["install_game", { source: "/home/player/export", parent: "/home/player/Games" }],
        ["launcher_status", "(none)"],
      ],
      firstRow: "quiet empty: No version history is available right now.",
    },
  ];
  for (const s of sources) {
    await t.test(s.name, async () => {
      const launcher = await openSettings(status, {
        choose_folder: { value: s.pick },
        list_releases: { value: [{ version: "0.7.0-alpha", source: "/home/player/archive/0.7.0-alpha" }] },
        install_game: { value: null },
      });
      await launcher.page.click(s.button);
      await launcher.idle();
      assert.deepEqual(await callsAfterStartUp(launcher), s.expect);
      assert.equal((await settingsState(launcher)).sources, s.pick);
      assert.equal(await launcher.text("#settings-feedback"), "");
      await launcher.page.click("#close-settings");
      await launcher.page.click("#tab-installations");
      const first = await launcher.page.evaluate(() => {
        const row = document.querySelector("#installation-list > *");
        return row.classList.contains("installation-row") ? row.querySelector("strong").textContent : `${row.className}: ${row.textContent}`;
      });
      assert.equal(first, s.firstRow);
      await launcher.close();
    });
  }

  await t.test("a cancelled picker keeps the source in use", async () => {
    const launcher = await openSettings({ ...status, archive: "/home/player/archive" }, {
      choose_folder: { value: "" },
      list_releases: { value: [] },
    });
    await launcher.page.click("#choose-download");
    await launcher.idle();
    assert.deepEqual((await callsAfterStartUp(launcher)).map(([cmd]) => cmd), ["choose_folder"]);
    assert.equal((await settingsState(launcher)).sources, "/home/player/archive");
    await launcher.close();
  });

  await t.test("the picked source replaces the other two", async () => {
    const launcher = await openSettings({ ...status, archive: "/home/player/archive", source: "/home/player/export" }, {
      choose_folder: { value: "/home/player/preview.json" },
      list_releases: { value: [] },
    });
    await launcher.page.click("#choose-download");
    await launcher.idle();
    // With the catalog set, a deploy asks the catalog, not the archive or the export.
    await launcher.setReply("download_release", { value: { method: "download", patch_bytes: 0, full_bytes: 1 } });
    await launcher.page.click("#close-settings");
    await launcher.page.click("#primary");
    await launcher.idle();
    assert.deepEqual((await launcher.calls()).find(([cmd]) => cmd === "download_release"), [
      "download_release",
      { catalog: "/home/player/preview.json", version: null, parent: "/home/player/Games", repair: false },
    ]);
    await launcher.close();
  });
});
