// One action at a time, the message lines and their timer, and the download bar.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const installedStatus = fixture("status-installed");
const releases = fixture("releases");

async function ready() {
  const launcher = await browser.open({ replies: startupReplies({ status: installedStatus, releases }) });
  await launcher.idle();
  return launcher;
}

test("a second action while one runs is dropped and shows nothing", async () => {
  const launcher = await ready();
  await launcher.page.click("#primary");
  const play = await launcher.waitFor("play_game");
  assert.equal(await launcher.text("#feedback"), "Checking installed files…");
  assert.equal(await launcher.page.locator("#primary").isDisabled(), true);

  // A disabled control cannot be clicked, so ask for another action the way a change event would.
  await launcher.page.evaluate(() => {
    const select = document.getElementById("play-target");
    select.value = select.options[1].value;
    select.dispatchEvent(new Event("change"));
  });
  assert.equal((await launcher.commands()).includes("manage_installation"), false);
  assert.equal(await launcher.text("#feedback"), "Checking installed files…");

  await launcher.resolve(play, null);
  await launcher.idle();
  assert.equal((await launcher.commands()).includes("manage_installation"), false);
  await launcher.close();
});

test("an error shows unchanged on both lines, marked, and stays", async () => {
  const launcher = await ready();
  const text = "Ulvenard.x86_64 is damaged: <size> differs & the hash \"too\".";
  await launcher.setReply("play_game", { error: text });
  await launcher.page.click("#primary");
  await launcher.idle();
  await launcher.page.clock.runFor(60_000);
  assert.deepEqual(await launcher.feedbackState(), [
    { text, kind: "error", hidden: false },
    { text, kind: "error", hidden: false },
  ]);
  // A failed start is not followed by a status read.
  assert.equal((await launcher.commands()).filter((cmd) => cmd === "launcher_status").length, 1);
  await launcher.close();
});

test("a success message goes after 6,000 ms; a lasting one written meanwhile stays", async () => {
  const launcher = await ready();
  await launcher.setReply("play_game", { value: null });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.deepEqual((await launcher.feedbackState())[0], { text: "Ulvenard launched.", kind: "", hidden: false });
  await launcher.page.clock.runFor(5_999);
  assert.equal(await launcher.text("#feedback"), "Ulvenard launched.");
  await launcher.page.clock.runFor(1);
  assert.deepEqual(await launcher.feedbackState(), [
    { text: "", kind: "", hidden: false },
    { text: "", kind: "", hidden: false },
  ]);

  await launcher.close();
});

test("a lasting message written within 6,000 ms of a temporary one stays", async () => {
  const status = {
    ...installedStatus,
    installed_versions: [{ ...installedStatus.installed_versions[0], problem: true }],
  };
  const replies = startupReplies({ status, releases });
  const launcher = await browser.open({ replies });
  await launcher.idle();
  // The first repair succeeds and leaves its temporary message.
  await launcher.setReply("manage_installation", { value: null });
  await launcher.page.click("#primary");
  await launcher.idle();
  assert.equal(await launcher.text("#feedback"), "Repair complete.");
  await launcher.page.clock.runFor(4_000);

  // The second one writes its lasting message and then waits on the native side.
  await launcher.setReply("manage_installation", null);
  await launcher.page.click("#primary");
  const repair = await launcher.waitFor("manage_installation", 2);
  assert.equal(await launcher.text("#feedback"), "Repairing 0.8.0-alpha…");
  await launcher.page.clock.runFor(10_000);
  assert.equal(await launcher.text("#feedback"), "Repairing 0.8.0-alpha…");
  await launcher.resolve(repair, null);
  await launcher.idle();
  await launcher.close();
});

test("the download bar shows each payload", async () => {
  const replies = startupReplies({ status: installedStatus, releases });
  delete replies.install_launcher_update;
  const launcher = await browser.open({ replies });
  await launcher.waitFor("install_launcher_update");

  const cases = [
    { payload: { label: "Downloading game files", bytes: 29, total: 100 }, amount: "29% · 0.0 MB / 0.0 MB", value: 29, max: 100 },
    { payload: { label: "Downloading game files", bytes: 12_345_678, total: 29_000_000 }, amount: "42% · 12.3 MB / 29.0 MB", value: 12_345_678, max: 29_000_000 },
    { payload: { label: "Downloading game files", bytes: 999_999, total: 1_000_000 }, amount: "99% · 1.0 MB / 1.0 MB", value: 999_999, max: 1_000_000 },
    { payload: { label: "Downloading game files", bytes: 1_500_000, total: 1_000_000 }, amount: "100% · 1.5 MB / 1.0 MB", value: 1_000_000, max: 1_000_000 },
    { payload: { label: "Downloading launcher update", bytes: 150_000, total: null }, amount: "0.2 MB", value: null },
    { payload: { label: "Downloading launcher update", bytes: 2_500_000, total: null }, amount: "2.5 MB", value: null },
    { payload: { label: "Verifying and installing game files", bytes: 0, total: null }, amount: "", value: null },
    { payload: { label: "Verifying and installing game files", bytes: 1_250_000, total: 0 }, amount: "1.3 MB", value: null },
    { payload: { label: "Verifying", bytes: 0, total: 0 }, amount: "", value: null },
    { payload: { label: "A large total", bytes: 1_250_000, total: 8_000_000_000_000 }, amount: "0% · 1.3 MB / 8000000.0 MB", value: 1_250_000, max: 8_000_000_000_000 },
    { payload: { label: "<b>markup</b> & text", bytes: 0, total: null }, amount: "", value: null },
  ];
  for (const c of cases) {
    await launcher.emit(c.payload);
    const shown = await launcher.page.evaluate(() => {
      const bar = document.getElementById("download-progress");
      return {
        bar: !document.getElementById("download-status").hidden,
        feedback: !document.getElementById("feedback").hidden,
        label: document.getElementById("download-label").textContent,
        labelChildren: document.getElementById("download-label").children.length,
        amount: document.getElementById("download-amount").textContent,
        value: bar.hasAttribute("value") ? bar.value : null,
        max: bar.max,
      };
    });
    const expected = {
      bar: true,
      feedback: false,
      label: c.payload.label,
      labelChildren: 0,
      amount: c.amount,
      value: c.value,
      max: c.value === null ? shown.max : c.max,
    };
    assert.deepEqual(shown, expected, JSON.stringify(c.payload));
  }
  await launcher.close();
});

test("progress that arrives while nothing runs is ignored", async () => {
  const launcher = await ready();
  await launcher.emit({ label: "Downloading game files", bytes: 5, total: 10 });
  assert.equal(await launcher.hidden("#download-status"), true);
  assert.equal(await launcher.text("#download-label"), "");
  await launcher.close();
});

test("the end of an action hides the bar and shows the message line again", async () => {
  const launcher = await ready();
  await launcher.page.click("#primary");
  const play = await launcher.waitFor("play_game");
  await launcher.emit({ label: "Downloading game files", bytes: 5, total: 10 });
  assert.equal(await launcher.hidden("#download-status"), false);
  await launcher.reject(play, "Install Ulvenard first.");
  await launcher.idle();
  assert.equal(await launcher.hidden("#download-status"), true);
  assert.deepEqual((await launcher.feedbackState())[0], { text: "Install Ulvenard first.", kind: "error", hidden: false });
  await launcher.close();
});
