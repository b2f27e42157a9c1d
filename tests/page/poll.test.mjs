// The status poll: one launcher_status per 1,500 ms while the game runs and nothing is busy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fixture, startupReplies, useBrowser } from "./harness.mjs";

const browser = useBrowser();
const installedStatus = fixture("status-installed");
const releases = fixture("releases");
const running = { ...installedStatus, running: true };

async function statusReads(launcher) {
  return (await launcher.commands()).filter((cmd) => cmd === "launcher_status").length;
}

test("reads the status every 1,500 ms while the game runs and stops once it has ended", async () => {
  const launcher = await browser.open({ replies: startupReplies({ status: running, releases }) });
  await launcher.waitFor("patch_notes");
  assert.equal(await statusReads(launcher), 1);
  assert.equal(await launcher.text("#primary"), "Playing");
  assert.equal(await launcher.page.locator("#primary").isDisabled(), true);

  await launcher.page.clock.runFor(1_499);
  assert.equal(await statusReads(launcher), 1);
  await launcher.page.clock.runFor(1);
  assert.equal(await statusReads(launcher), 2);
  await launcher.page.clock.runFor(1_500);
  assert.equal(await statusReads(launcher), 3);

  await launcher.setReply("launcher_status", { value: installedStatus });
  await launcher.page.clock.runFor(1_500);
  assert.equal(await statusReads(launcher), 4);
  assert.equal(await launcher.text("#primary"), "Play");
  await launcher.page.clock.runFor(15_000);
  assert.equal(await statusReads(launcher), 4);
  await launcher.close();
});

test("asks nothing while the game is not running", async () => {
  const launcher = await browser.open({ replies: startupReplies({ status: installedStatus, releases }) });
  await launcher.idle();
  await launcher.page.clock.runFor(15_000);
  assert.equal(await statusReads(launcher), 1);
  await launcher.close();
});

test("asks nothing while an action is busy", async () => {
  const replies = startupReplies({ status: running, releases });
  delete replies.install_launcher_update;
  const launcher = await browser.open({ replies });
  const update = await launcher.waitFor("install_launcher_update");
  await launcher.page.clock.runFor(6_000);
  assert.equal(await statusReads(launcher), 1);
  await launcher.resolve(update, null);
  await launcher.page.clock.runFor(1_500);
  assert.equal(await statusReads(launcher), 2);
  await launcher.close();
});

test("a failed poll is shown and the poll goes on", async () => {
  const launcher = await browser.open({ replies: startupReplies({ status: running, releases }) });
  await launcher.waitFor("patch_notes");
  await launcher.setReply("launcher_status", { error: "Could not check the game process." });
  await launcher.page.clock.runFor(1_500);
  assert.deepEqual((await launcher.feedbackState())[0], {
    text: "Could not check the game process.",
    kind: "error",
    hidden: false,
  });
  await launcher.page.clock.runFor(1_500);
  assert.equal(await statusReads(launcher), 3);
  await launcher.close();
});
