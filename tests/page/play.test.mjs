// The Play page: the version picker in both forms, the primary button and its detail line, and the
// actions it starts. This web view's engine lacks the customisable select, so the fallback form comes first.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const nothingInstalled = fixture("status-nothing-installed");
const installedStatus = fixture("status-installed");
const releases = fixture("releases");
const [rollingLatest, fixed073] = installedStatus.installed_versions;
const FORMS = [
  { name: "fallback picker", baseSelect: false },
  { name: "customisable select", baseSelect: true },
];

function installation({ id, version = null, rolling = false, problem = false, download_id = null, source = null }) {
  return { id, path: id, version, bytes: 1_000_000, active: false, source, download_id, rolling, problem };
}

function statusWith(installed, changes = {}) {
  return { ...nothingInstalled, installed_versions: installed, ...changes };
}

const LIST_FAILS = { error: "Could not download the release catalog." };

async function playState(launcher, rich) {
  return launcher.page.evaluate((richForm) => {
    const select = document.getElementById("play-target");
    const summary = document.getElementById("play-target-summary");
    const primary = document.getElementById("primary");
    const detail = document.getElementById("play-detail");
    let options;
    let selected;
    let disabled;
    if (richForm) {
      options = [...select.options].map((option) => option.textContent);
      selected = select.selectedOptions[0]?.textContent ?? null;
      disabled = select.disabled;
    } else {
      const items = [...document.querySelectorAll("#play-target-versions button")];
      options = items.map((item) => item.textContent);
      const pressed = items.filter((item) => item.getAttribute("aria-pressed") === "true");
      selected = summary.textContent;
      if (summary.getAttribute("aria-label") !== `Game version: ${selected}`) selected = "(name differs)";
      if (pressed.length !== 1 || pressed[0].textContent !== selected) selected = "(pressed item differs)";
      disabled = summary.getAttribute("aria-disabled") === "true";
      if (items.some((item) => item.disabled !== disabled)) disabled = "(items differ)";
    }
    return {
      options,
      selected,
      pickerDisabled: disabled,
      button: primary.textContent,
      buttonDisabled: primary.disabled,
      detail: detail.hidden ? null : detail.textContent,
    };
  }, rich);
}

const A = "/home/player/Games/Ulvenard/a";
const B = "/home/player/Games/Ulvenard/b";
const C = "/home/player/Games/Ulvenard/c";
const D = "/home/player/Games/Ulvenard/d";

const cases = [
  {
    name: "nothing installed, a release known",
    status: nothingInstalled,
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Update", buttonDisabled: false, detail: null },
  },
  {
    name: "nothing installed, the catalog unreachable",
    status: nothingInstalled,
    list: LIST_FAILS,
    expect: { options: ["Latest release"], selected: "Latest release", button: "Update", buttonDisabled: true, detail: "Release catalog unavailable" },
  },
  {
    name: "nothing installed, no release, a single export as the source",
    status: statusWith([], { source: "/home/player/exports/nightly" }),
    list: { value: [] },
    expect: { options: ["Latest release"], selected: "Latest release", button: "Update", buttonDisabled: false, detail: null },
  },
  {
    name: "the newest release installed as the latest release",
    status: installedStatus,
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "the play target names a fixed installation",
    status: { ...installedStatus, play_target: fixed073.id },
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "0.7.3-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "the play target names the rolling installation",
    status: { ...installedStatus, play_target: rollingLatest.id },
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "the play target names nothing listed",
    status: { ...installedStatus, play_target: "/home/player/Games/Ulvenard/gone" },
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "the chosen installation has a problem",
    status: { ...installedStatus, play_target: fixed073.id, installed_versions: [rollingLatest, { ...fixed073, problem: true }] },
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "0.7.3-alpha", button: "Repair", buttonDisabled: false, detail: "Installation needs repair" },
  },
  {
    name: "two copies of one version, two local builds and a single version",
    status: statusWith([
      installation({ id: A, version: "0.7.3-alpha" }),
      installation({ id: B, version: "0.7.3-alpha" }),
      installation({ id: "/e", version: "0.7.2-alpha" }),
      installation({ id: C }),
      installation({ id: D }),
    ]),
    list: { value: releases },
    expect: {
      options: ["Latest release · 0.8.0-alpha", `0.7.3-alpha · ${A}`, `0.7.3-alpha · ${B}`, "0.7.2-alpha", `Local build · ${C}`, `Local build · ${D}`],
      selected: "Latest release · 0.8.0-alpha",
      button: "Update",
      buttonDisabled: false,
      detail: null,
    },
  },
  {
    name: "no release known, a local build ready",
    status: statusWith([installation({ id: C })]),
    list: LIST_FAILS,
    expect: { options: ["Latest release · Local build", "Local build"], selected: "Latest release · Local build", button: "Play", buttonDisabled: false, detail: "Offline · Installed versions available" },
  },
  {
    name: "no release list, the rolling installation ready even with a problem",
    status: { ...installedStatus, installed_versions: [{ ...rollingLatest, problem: true }, fixed073] },
    list: LIST_FAILS,
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Repair", buttonDisabled: false, detail: "Installation needs repair" },
  },
  {
    name: "an installation without a download id is the catalog release of its version",
    status: statusWith([installation({ id: A, version: "0.8.0-alpha" })]),
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.8.0-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "an installation with another download id is not",
    status: statusWith([installation({ id: A, version: "0.8.0-alpha", download_id: "0".repeat(64) })]),
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.8.0-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Update", buttonDisabled: false, detail: null },
  },
  {
    name: "the newest release installed twice, once with a problem",
    status: statusWith([installation({ id: A, version: "0.8.0-alpha", problem: true }), installation({ id: B, version: "0.8.0-alpha" })]),
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", `0.8.0-alpha · ${A}`, `0.8.0-alpha · ${B}`], selected: "Latest release · 0.8.0-alpha", button: "Play", buttonDisabled: false, detail: null },
  },
  {
    name: "installations while the catalog is unreachable and none is ready",
    status: statusWith([installation({ id: A, version: "0.7.3-alpha", problem: true }), installation({ id: B, version: "0.7.2-alpha", problem: true })]),
    list: LIST_FAILS,
    expect: { options: ["Latest release", "0.7.3-alpha", "0.7.2-alpha"], selected: "Latest release", button: "Update", buttonDisabled: true, detail: "Offline · Installed versions available" },
  },
  {
    name: "the game running",
    status: { ...installedStatus, running: true },
    list: { value: releases },
    expect: { options: ["Latest release · 0.8.0-alpha", "0.7.3-alpha"], selected: "Latest release · 0.8.0-alpha", button: "Playing", buttonDisabled: true, detail: null, pickerDisabled: true },
  },
];

for (const form of FORMS) {
  // Each case has a context of its own, so a few run side by side.
  test(`picker, button and detail line from the status and releases (${form.name})`, { concurrency: 4 }, async (t) => {
    const runs = cases.map((c) =>
      t.test(c.name, async () => {
        const launcher = await browser.open({
          baseSelect: form.baseSelect,
          replies: { ...startupReplies({ status: c.status }), list_downloads: c.list },
        });
        await launcher.waitFor("patch_notes");
        assert.deepEqual(await playState(launcher, form.baseSelect), { pickerDisabled: false, ...c.expect });
        await launcher.close();
      }),
    );
    await Promise.all(runs);
  });
}

test("before the first status everything waits (both forms)", async () => {
  for (const form of FORMS) {
    const launcher = await browser.open({ baseSelect: form.baseSelect, replies: {} });
    await launcher.waitFor("launcher_status");
    assert.deepEqual(
      await playState(launcher, form.baseSelect),
      { options: ["Latest release"], selected: "Latest release", pickerDisabled: true, button: "Update", buttonDisabled: true, detail: "Checking for releases…" },
      form.name,
    );
    await launcher.close();
  }
});

test("each form shows only itself", async () => {
  for (const form of FORMS) {
    const launcher = await browser.open({ baseSelect: form.baseSelect, replies: startupReplies({ status: installedStatus, releases }) });
    await launcher.idle();
    const shown = await launcher.page.evaluate(() => ({
      select: !document.getElementById("play-target").hidden,
      fallback: !document.getElementById("play-target-fallback").hidden,
      labelFor: document.getElementById("play-version-label").getAttribute("for"),
    }));
    assert.deepEqual(
      shown,
      form.baseSelect ? { select: true, fallback: false, labelFor: "play-target" } : { select: false, fallback: true, labelFor: null },
      form.name,
    );
    await launcher.close();
  }
});

async function startedWith(status, extra = {}, listReply = { value: releases }) {
  const replies = { ...startupReplies({ status }), list_downloads: listReply, ...extra };
  const launcher = await browser.open({ replies });
  await launcher.idle();
  return launcher;
}

async function callsAfterStartUp(launcher) {
  return (await launcher.calls()).slice(5);
}

test("play: checks the files, starts the game, reads the status", async () => {
  const status = { ...installedStatus, play_target: fixed073.id };
  const launcher = await startedWith(status);
  await launcher.setReply("launcher_status", { value: { ...status, running: true } });
  await launcher.page.click("#primary");
  const play = await launcher.waitFor("play_game");
  assert.equal(await launcher.text("#feedback"), "Checking installed files…");
  await launcher.resolve(play, null);
  await launcher.waitFor("launcher_status", 2);
  assert.deepEqual(await callsAfterStartUp(launcher), [
    ["play_game", { build: fixed073.id }],
    ["launcher_status", "(none)"],
  ]);
  assert.equal(await launcher.text("#feedback"), "Ulvenard launched.");
  assert.equal(await launcher.text("#primary"), "Playing");
  await launcher.close();
});

// The native side refuses a build whose files fail their check and tells the player to choose Repair; the
// page reads the status again so that Repair is offered at once. The refusal stays the message.
test("a play refused for a damaged file reads the status, and Repair is offered", async () => {
  const damaged = "Ulvenard.pck is missing or damaged. Choose Repair.";
  const launcher = await startedWith(installedStatus, { play_game: { error: damaged } });
  const broken = {
    ...installedStatus,
    problem: damaged,
    installed_versions: [{ ...rollingLatest, problem: true }, ...installedStatus.installed_versions.slice(1)],
  };
  await launcher.setReply("launcher_status", { value: broken });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual(await callsAfterStartUp(launcher), [
    ["play_game", { build: rollingLatest.id }],
    ["launcher_status", "(none)"],
  ]);
  assert.deepEqual((await launcher.feedbackState())[0], { text: damaged, kind: "error", hidden: false });
  assert.equal(await launcher.text("#primary"), "Repair");
  assert.equal(await launcher.text("#play-detail"), "Installation needs repair");
  await launcher.close();

  // A status read that fails after the refusal leaves the refusal shown, and Repair offered.
  const unread = await startedWith(installedStatus, { play_game: { error: damaged } });
  await unread.setReply("launcher_status", { error: "Could not read install.json." });
  await unread.page.click("#primary");
  await unread.waitFor("launcher_status", 2);
  await unread.idle();
  assert.deepEqual((await unread.feedbackState())[0], { text: damaged, kind: "error", hidden: false });
  assert.equal(await unread.text("#primary"), "Repair");
  await unread.close();
});

test("a file damaged without a change of size is offered for repair until the repair", async () => {
  const damaged = "Ulvenard.pck is missing or damaged. Choose Repair.";
  // The status checks sizes only: it goes on calling the build sound.
  const launcher = await startedWith(installedStatus, { play_game: { error: damaged }, manage_installation: { value: null } });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.equal(await launcher.text("#primary"), "Repair");
  assert.equal(await launcher.text("#play-detail"), "Installation needs repair");
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual((await callsAfterStartUp(launcher)).slice(2), [
    ["manage_installation", { action: "repair", path: rollingLatest.id }],
    ["launcher_status", "(none)"],
  ]);
  assert.equal(await launcher.text("#primary"), "Play");
  assert.equal(await launcher.text("#play-detail"), "");
  await launcher.close();
});

test("play without a choice starts the ready copy of the latest release without choosing", async () => {
  const launcher = await startedWith(installedStatus, { play_game: { value: null } });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual(await callsAfterStartUp(launcher), [
    ["play_game", { build: rollingLatest.id }],
    ["launcher_status", "(none)"],
  ]);
  await launcher.close();
});

test("repair: the status is read after a success and after a failure", async () => {
  const broken = { ...installedStatus, play_target: fixed073.id, installed_versions: [rollingLatest, { ...fixed073, problem: true }] };
  const launcher = await startedWith(broken);
  await launcher.page.click("#primary");
  const first = await launcher.waitFor("manage_installation");
  assert.equal(await launcher.text("#feedback"), "Repairing 0.7.3-alpha…");
  await launcher.resolve(first, null);
  await launcher.idle();
  assert.equal(await launcher.text("#feedback"), "Repair complete.");

  await launcher.setReply("manage_installation", { error: "Could not download the game files. curl exited with status 22." });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual(await callsAfterStartUp(launcher), [
    ["manage_installation", { action: "repair", path: fixed073.id }],
    ["launcher_status", "(none)"],
    ["manage_installation", { action: "repair", path: fixed073.id }],
    ["launcher_status", "(none)"],
  ]);
  assert.deepEqual((await launcher.feedbackState())[0], {
    text: "Could not download the game files. curl exited with status 22.",
    kind: "error",
    hidden: false,
  });
  await launcher.close();
});

test("repair of a build without a version names it the local build", async () => {
  const launcher = await startedWith(statusWith([installation({ id: C, problem: true })], { play_target: C }), {}, LIST_FAILS);
  await launcher.page.click("#primary");
  await launcher.waitFor("manage_installation");
  assert.equal(await launcher.text("#feedback"), "Repairing the local build…");
  await launcher.close();
});

test("deploy: installs the latest release and reports how", async () => {
  const outcomes = [
    { outcome: { method: "download", patch_bytes: 0, full_bytes: 700_000_000 }, message: "0.8.0-alpha is ready to play." },
    { outcome: { method: "cached", patch_bytes: 0, full_bytes: 700_000_000 }, message: "0.8.0-alpha is ready to play." },
    { outcome: { method: "download_patch", patch_bytes: 1_250_000, full_bytes: 700_000_000 }, message: "Applied a 1.3 MB update." },
    { outcome: { method: "patch", patch_bytes: 149_999, full_bytes: 700_000_000 }, message: "Applied a 0.1 MB update." },
  ];
  for (const { outcome, message } of outcomes) {
    const launcher = await startedWith(nothingInstalled);
    await launcher.page.click("#primary");
    const download = await launcher.waitFor("download_release");
    assert.equal(await launcher.text("#feedback"), "Preparing 0.8.0-alpha…");
    await launcher.resolve(download, outcome);
    await launcher.idle();
    assert.deepEqual(await callsAfterStartUp(launcher), [
      ["download_release", { catalog: null, version: null, parent: "/home/player/Games", repair: false }],
      ["launcher_status", "(none)"],
      ["list_downloads", { catalog: null }],
    ]);
    assert.deepEqual((await launcher.feedbackState())[0], { text: message, kind: "", hidden: false }, outcome.method);
    await launcher.close();
  }
});

test("deploy without a release list names Ulvenard and ignores a failed reload", async () => {
  const status = statusWith([], { source: "/home/player/exports/nightly" });
  const launcher = await startedWith(status, {}, { value: [] });
  await launcher.setReply("list_downloads", LIST_FAILS);
  await launcher.page.click("#primary");
  const download = await launcher.waitFor("download_release");
  assert.equal(await launcher.text("#feedback"), "Preparing Ulvenard…");
  await launcher.resolve(download, { method: "download", patch_bytes: 0, full_bytes: 1 });
  await launcher.idle();
  assert.deepEqual((await launcher.feedbackState())[0], { text: "Ulvenard is ready to play.", kind: "", hidden: false });
  assert.equal((await launcher.commands()).filter((cmd) => cmd === "list_downloads").length, 2);
  await launcher.close();
});

test("deploy whose status read fails shows that error and no success", async () => {
  const launcher = await startedWith(nothingInstalled, {
    download_release: { value: { method: "download", patch_bytes: 0, full_bytes: 1 } },
  });
  await launcher.setReply("launcher_status", { error: "Could not read install.json." });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual((await launcher.feedbackState())[0], { text: "Could not read install.json.", kind: "error", hidden: false });
  assert.deepEqual((await launcher.commands()).slice(5), ["download_release", "launcher_status"]);
  await launcher.close();
});

test("choosing a version stores it and reads the status (both forms)", async () => {
  for (const form of FORMS) {
    const launcher = await browser.open({
      baseSelect: form.baseSelect,
      replies: { ...startupReplies({ status: installedStatus, releases }), manage_installation: { value: null } },
    });
    await launcher.idle();
    if (form.baseSelect) {
      await launcher.page.selectOption("#play-target", fixed073.id);
    } else {
      await launcher.page.click("#play-target-summary");
      await launcher.page.click("#play-target-versions button:nth-child(2)");
      assert.equal(await launcher.page.locator("#play-target-fallback").evaluate((node) => node.open), false);
      assert.equal(await launcher.page.evaluate(() => document.activeElement.id), "play-target-summary");
    }
    await launcher.waitFor("launcher_status", 2);
    await launcher.idle();
    await launcher.setReply("launcher_status", { value: { ...installedStatus, play_target: fixed073.id } });
    if (form.baseSelect) {
      await launcher.page.selectOption("#play-target", "");
    } else {
      await launcher.page.click("#play-target-summary");
      await launcher.page.click("#play-target-versions button:nth-child(1)");
    }
    await launcher.waitFor("launcher_status", 3);
    await launcher.idle();
    assert.deepEqual(await callsAfterStartUp(launcher), [
      ["manage_installation", { action: "select", path: fixed073.id }],
      ["launcher_status", "(none)"],
      ["manage_installation", { action: "latest", path: null }],
      ["launcher_status", "(none)"],
    ], form.name);
    assert.equal(await launcher.text("#feedback"), "", form.name);
    await launcher.close();
  }
});

test("the fallback picker closes on Escape and on a press outside it, and stays shut while the game runs", async () => {
  const launcher = await startedWith(installedStatus);
  const isOpen = () => launcher.page.locator("#play-target-fallback").evaluate((node) => node.open);

  // To a screen reader the summary is the button that opens the list, and says whether it is open.
  const expanded = () => launcher.page.locator("#play-target-summary").getAttribute("aria-expanded");
  assert.equal(await launcher.page.locator("#play-target-summary").getAttribute("role"), "button");
  assert.equal(await expanded(), "false");
  await launcher.page.click("#play-target-summary");
  assert.equal(await isOpen(), true);
  await launcher.page.waitForFunction(() => document.getElementById("play-target-summary").ariaExpanded === "true");
  await launcher.page.focus("#play-target-versions button:nth-child(2)");
  await launcher.page.keyboard.press("Escape");
  assert.equal(await isOpen(), false);
  await launcher.page.waitForFunction(() => document.getElementById("play-target-summary").ariaExpanded === "false");
  assert.equal(await launcher.page.evaluate(() => document.activeElement.id), "play-target-summary");

  await launcher.page.click("#play-target-summary");
  await launcher.page.mouse.move(5, 300);
  await launcher.page.mouse.down();
  await launcher.page.mouse.up();
  assert.equal(await isOpen(), false);
  assert.equal((await launcher.commands()).includes("manage_installation"), false);

  await launcher.setReply("launcher_status", { value: { ...installedStatus, running: true } });
  await launcher.setReply("play_game", { value: null });
  await launcher.page.click("#primary");
  await launcher.page.waitForFunction(() => document.getElementById("primary").textContent === "Playing");
  // A button marked disabled, which Playwright will not click of itself; a player's pointer still can.
  await launcher.page.click("#play-target-summary", { force: true });
  assert.equal(await isOpen(), false);
  assert.equal(await launcher.page.locator("#play-target-summary").getAttribute("aria-disabled"), "true");
  await launcher.close();
});

test("the select is rebuilt only when its options change", async () => {
  const launcher = await browser.open({
    baseSelect: true,
    replies: { ...startupReplies({ status: installedStatus, releases }), manage_installation: { value: null } },
  });
  await launcher.idle();
  const marked = () =>
    launcher.page.evaluate(() => [...document.getElementById("play-target").options].map((option) => option.dataset.mark ?? null));
  await launcher.page.evaluate(() => {
    for (const option of document.getElementById("play-target").options) option.dataset.mark = option.value || "latest";
  });
  await launcher.page.click("#tab-installations");
  await launcher.page.click("#tab-play");
  await launcher.setReply("launcher_status", { value: { ...installedStatus, play_target: fixed073.id } });
  await launcher.page.selectOption("#play-target", fixed073.id);
  await launcher.idle();
  assert.deepEqual(await marked(), ["latest", fixed073.id]);
  assert.equal(await launcher.page.locator("#play-target").inputValue(), fixed073.id);

  const more = [...installedStatus.installed_versions, installation({ id: A, version: "0.7.2-alpha" })];
  await launcher.setReply("launcher_status", { value: { ...installedStatus, installed_versions: more } });
  await launcher.page.selectOption("#play-target", "");
  await launcher.idle();
  assert.deepEqual(await marked(), [null, null, null]);
  await launcher.close();
});

test("the fallback picker's items are made anew only when its options change", async () => {
  const launcher = await browser.open({ replies: startupReplies({ status: installedStatus, releases }) });
  await launcher.idle();
  const items = () =>
    launcher.page.evaluate(() =>
      [...document.querySelectorAll("#play-target-versions button")].map((item) => [
        item.dataset.mark ?? null,
        item.getAttribute("aria-pressed"),
        item.disabled,
      ]),
    );
  await launcher.page.evaluate(() => {
    for (const item of document.querySelectorAll("#play-target-versions button")) item.dataset.mark = item.dataset.focusRow || "latest";
  });
  await launcher.page.click("#tab-installations");
  await launcher.page.click("#tab-play");
  await launcher.setReply("launcher_status", { value: { ...installedStatus, play_target: fixed073.id } });
  await launcher.page.click("#play-target-summary");
  await launcher.page.click("#play-target-versions button:nth-child(2)");
  // While the choice is stored the same items are disabled, then the pressed one follows it.
  const choice = await launcher.waitFor("manage_installation");
  assert.deepEqual(await items(), [
    ["latest", "true", true],
    [fixed073.id, "false", true],
  ]);
  await launcher.resolve(choice, null);
  await launcher.idle();
  assert.deepEqual(await items(), [
    ["latest", "false", false],
    [fixed073.id, "true", false],
  ]);

  const more = [...installedStatus.installed_versions, installation({ id: A, version: "0.7.2-alpha" })];
  await launcher.setReply("launcher_status", { value: { ...installedStatus, installed_versions: more } });
  await launcher.setReply("manage_installation", { value: null });
  await launcher.page.click("#play-target-summary");
  await launcher.page.click("#play-target-versions button:nth-child(1)");
  await launcher.waitFor("launcher_status", 3);
  await launcher.idle();
  assert.deepEqual(await items(), [
    [null, "true", false],
    [null, "false", false],
    [null, "false", false],
  ]);
  await launcher.close();
});
