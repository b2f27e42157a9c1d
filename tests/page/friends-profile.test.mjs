// The profile dialog: loading a player's profile, what it shows and offers, and the edit form of the
// player's own profile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowser } from "./harness.mjs";
import { SELF, friendRows, friendsReplies, friendsStatus, identity, player, snapshot } from "./friends-data.mjs";

const browser = useBrowser();
const FRIEND = player("b", { name: "Wren", state: "friend", online: true, activity: "Mining" });
const STRANGER = player("c", { name: "Rook" });

const CATALOG = {
  explorer: { type: "title", unlocked: true, name: "Explorer of Mars" },
  founder: { type: "title", unlocked: false, name: "Founder" },
  pioneer: { type: "title", unlocked: true, name: "Pioneer" },
  star: { type: "badge", unlocked: true, name: "Star" },
  navy: { type: "border", unlocked: true, name: "Navy" },
  voyager: { type: "border", unlocked: true, name: "Voyager" },
  developer_border: { type: "border", unlocked: false, name: "Developer" },
};

async function openPage(friends = {}, options = {}) {
  const launcher = await browser.open({
    ...options,
    replies: friendsReplies({
      "friends notifications": { value: {} },
      "friends snapshot": { value: snapshot({ friends: [FRIEND, STRANGER], catalog: CATALOG }) },
      ...friends,
    }),
  });
  await launcher.idle();
  await launcher.page.click("#tab-friends");
  await launcher.page.waitForSelector("#friends-list .friend-row");
  return launcher;
}

async function dialog(launcher) {
  return launcher.page.evaluate(() => ({
    open: document.getElementById("friend-profile").open,
    title: document.getElementById("friend-profile-title").textContent,
    content: document.getElementById("friend-profile-content").children.length,
  }));
}

async function facts(launcher) {
  return launcher.page.evaluate(() => {
    const list = document.querySelector("#friend-profile-content .friend-facts");
    const entries = [...list.children].map((entry) => [entry.querySelector("dt").textContent, entry.querySelector("dd").textContent]);
    const note = document.querySelector("#friend-profile-content > p.quiet");
    return note ? [...entries, note.textContent] : entries;
  });
}

function row(launcher, name) {
  return launcher.page.locator("#friends-list .friend-row", { hasText: name }).locator(".friend-identity");
}

test("a profile loads in the dialog from a row's identity button", async () => {
  const launcher = await openPage();
  await row(launcher, "Wren").click();
  const load = await launcher.waitFor("friends profile");
  assert.deepEqual(await dialog(launcher), { open: true, title: "Player profile", content: 0 });
  assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["Loading profile…", ""]);
  assert.deepEqual((await launcher.friendsActions()).at(-1), { op: "profile", target: identity("b") });
  await launcher.resolve(load, { detail: { ...FRIEND, created_at: 0 } });
  assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["", ""]);
  assert.deepEqual((await friendRows(launcher, "#friend-profile-content"))[0], ["Wren", "Online · Mining", "Message"]);
  // The row in the dialog does not open another profile.
  assert.equal(await launcher.page.locator("#friend-profile-content .friend-identity").evaluate((node) => node.tagName), "DIV");
  assert.deepEqual(await facts(launcher), [["Friend code", "PLAY-BBBB"]]);

  // A player without an identity is looked up by their code.
  await launcher.page.click("#friend-profile-close");
  await launcher.setReply("friends search", { value: { matches: [{ ...STRANGER, id: undefined }] } });
  await launcher.page.fill("#friends-query", "Rook");
  await launcher.page.click("#friends-find");
  await launcher.page.locator("#friends-matches .friend-identity").click();
  await launcher.waitFor("friends profile", 2);
  assert.deepEqual((await launcher.friendsActions()).at(-1), { op: "profile", target: "PLAYCCCC" });
  await launcher.close();
});

test("only the newest load of an open dialog is shown", async (t) => {
  await t.test("closed and reopened for another player: the first reply never shows", async () => {
    const launcher = await openPage();
    await row(launcher, "Wren").click();
    const first = await launcher.waitFor("friends profile");
    await launcher.page.keyboard.press("Escape");
    await row(launcher, "Rook").click();
    const second = await launcher.waitFor("friends profile", 2);
    await launcher.resolve(second, { detail: STRANGER });
    await launcher.resolve(first, { detail: FRIEND });
    assert.deepEqual((await friendRows(launcher, "#friend-profile-content"))[0][0], "Rook");
    await launcher.close();
  });

  await t.test("closed while loading: success and failure are dropped and the dialog stays closed", async () => {
    const launcher = await openPage();
    await row(launcher, "Wren").click();
    const first = await launcher.waitFor("friends profile");
    await launcher.page.click("#friend-profile-close");
    await launcher.resolve(first, { detail: FRIEND });
    assert.deepEqual(await dialog(launcher), { open: false, title: "Player profile", content: 0 });
    await row(launcher, "Rook").click();
    const second = await launcher.waitFor("friends profile", 2);
    await launcher.page.click("#friend-profile-close");
    await launcher.reject(second, "Ulvenard Friends is unavailable.");
    assert.equal((await dialog(launcher)).open, false);
    assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["Loading profile…", ""]);
    await launcher.close();
  });

  await t.test("a failed or incomplete load shows its text in the dialog", async () => {
    const launcher = await openPage();
    for (const [count, reply, text] of [
      [1, { error: "Invalid player identity." }, "Invalid player identity."],
      [2, { value: { matches: [] } }, "Ulvenard Friends sent an incomplete reply."],
    ]) {
      await launcher.setReply("friends profile", reply);
      await row(launcher, "Wren").click();
      await launcher.waitFor("friends profile", count);
      await launcher.page.waitForFunction(() => document.getElementById("friend-profile-status").dataset.kind === "error");
      assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), [text, "error"]);
      assert.deepEqual(await dialog(launcher), { open: true, title: "Player profile", content: 0 });
      await launcher.page.click("#friend-profile-close");
    }
    await launcher.close();
  });
});

test("the dialog's buttons follow the relation", async (t) => {
  const cases = [
    { name: "the player themself", detail: { ...SELF }, buttons: ["Edit profile*"] },
    { name: "a friend", detail: FRIEND, buttons: ["Message"] },
    { name: "no relation", detail: STRANGER, buttons: ["Add friend"] },
    { name: "no relation and no code", detail: { ...STRANGER, code: "" }, buttons: [] },
    { name: "a request they sent", detail: { ...STRANGER, state: "incoming" }, buttons: [] },
    { name: "a request the player sent", detail: { ...STRANGER, state: "sent" }, buttons: [] },
  ];
  const launcher = await openPage();
  for (const [index, c] of cases.entries()) {
    await t.test(c.name, async () => {
      await launcher.setReply("friends profile", { value: { detail: c.detail } });
      await row(launcher, "Rook").click();
      await launcher.waitFor("friends profile", index + 1);
      await launcher.page.waitForSelector("#friend-profile-content .friend-row");
      const [[, , ...buttons]] = await friendRows(launcher, "#friend-profile-content");
      assert.deepEqual(buttons, c.buttons);
      await launcher.page.click("#friend-profile-close");
    });
  }
  await launcher.close();
});

test("Message in the dialog closes it and opens the conversation; Add friend reports in the dialog", async () => {
  const launcher = await openPage({
    "friends profile": { value: { detail: FRIEND } },
    "friends add": { value: { message: "" } },
  });
  await row(launcher, "Wren").click();
  await launcher.page.locator("#friend-profile-content").getByRole("button", { name: "Message Wren" }).click();
  await launcher.waitFor("friends messages");
  assert.equal((await dialog(launcher)).open, false);
  assert.equal(await launcher.page.locator("#friend-messages").evaluate((node) => node.open), true);
  assert.equal(await launcher.text("#friend-messages-title"), "Wren");
  await launcher.page.click("#friend-messages-close");

  await launcher.setReply("friends profile", { value: { detail: STRANGER } });
  await row(launcher, "Rook").click();
  await launcher.page.locator("#friend-profile-content").getByRole("button", { name: "Add friend" }).click();
  await launcher.waitFor("friends add");
  await launcher.page.waitForFunction(() => document.getElementById("friend-profile-status").textContent !== "");
  assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["Friend request sent.", ""]);
  assert.deepEqual((await friendRows(launcher, "#friend-profile-content"))[0].slice(2), ["Requested (off)"]);
  assert.deepEqual((await launcher.friendsActions()).find((action) => action.op === "add"), { op: "add", code: "PLAYCCCC" });
  await launcher.close();
});

test("facts and statistics", async (t) => {
  const created = Date.UTC(2026, 4, 28, 23, 30) / 1000;
  const cases = [
    { name: "no statistics", detail: { created_at: created }, facts: [["Friend code", "PLAY-CCCC"], ["Profile creation", "May 28, 2026"]] },
    { name: "no creation time and private statistics", detail: { stats_visible: false }, facts: [["Friend code", "PLAY-CCCC"], "Lifetime statistics are private."] },
    {
      name: "statistics",
      detail: { stats: { seconds: 3725, mined: 12345, placed: 0, distance: 1234567.5, achievements: 3, planets: ["earth", "moon"] } },
      facts: [
        ["Friend code", "PLAY-CCCC"],
        ["Time played", "1h 2m"],
        ["Blocks mined", "12,345"],
        ["Blocks placed", "0"],
        ["Distance (blocks)", "1,234,567.5"],
        ["Achievements", "3"],
        ["Planets visited", "2"],
      ],
    },
    {
      name: "statistics with missing numbers, private",
      detail: { stats: { seconds: 59 }, stats_visible: false },
      facts: [
        ["Friend code", "PLAY-CCCC"],
        ["Time played", "0h 0m"],
        ["Blocks mined", "0"],
        ["Blocks placed", "0"],
        ["Distance (blocks)", "0"],
        ["Achievements", "0"],
        ["Planets visited", "0"],
        "Lifetime statistics are private.",
      ],
    },
    {
      name: "hours above 999 are grouped, minutes never",
      detail: { stats: { seconds: 1234 * 3600 + 59 * 60 + 59 } },
      facts: [["Friend code", "PLAY-CCCC"], ["Time played", "1,234h 59m"], ["Blocks mined", "0"], ["Blocks placed", "0"], ["Distance (blocks)", "0"], ["Achievements", "0"], ["Planets visited", "0"]],
    },
  ];
  // The creation day is the same on both sides of the date line.
  for (const timezoneId of ["Pacific/Kiritimati", "America/Los_Angeles"]) {
    const launcher = await openPage({}, { timezoneId });
    for (const [index, c] of cases.entries()) {
      await t.test(`${c.name} (${timezoneId})`, async () => {
        await launcher.setReply("friends profile", { value: { detail: { ...STRANGER, ...c.detail } } });
        await row(launcher, "Rook").click();
        await launcher.waitFor("friends profile", index + 1);
        await launcher.page.waitForSelector("#friend-profile-content .friend-facts");
        assert.deepEqual(await facts(launcher), c.facts);
        await launcher.page.click("#friend-profile-close");
      });
    }
    await launcher.close();
  }
});

test("in a right-to-left locale the facts line up on one side and Time played keeps one set of digits", async () => {
  const launcher = await openPage({}, { locale: "ar-EG" });
  const detail = { ...STRANGER, created_at: Date.UTC(2026, 4, 28) / 1000, stats: { seconds: 1234 * 3600 + 59 * 60 } };
  await launcher.setReply("friends profile", { value: { detail } });
  await row(launcher, "Rook").click();
  await launcher.page.waitForSelector("#friend-profile-content .friend-facts");
  const shown = await launcher.page.evaluate(() =>
    [...document.querySelectorAll("#friend-profile-content .friend-facts dd")].map((value) => ({
      label: value.previousElementSibling.textContent,
      text: value.textContent,
      textLeft: (() => {
        const range = document.createRange();
        range.selectNodeContents(value);
        return Math.round(range.getBoundingClientRect().left - value.getBoundingClientRect().left);
      })(),
    })),
  );
  // The Arabic date is written right to left, the numbers left to right; each starts at its box's left.
  assert.ok(shown.some((value) => value.label === "Profile creation" && /[\u0600-\u06ff]/.test(value.text)), JSON.stringify(shown));
  for (const value of shown) assert.equal(value.textLeft, 0, JSON.stringify(value));
  const played = shown.find((value) => value.label === "Time played").text;
  assert.equal(played, "١٬٢٣٤h ٥٩m");
  await launcher.close();
});

async function form(launcher) {
  return launcher.page.evaluate(() => {
    const fields = [...document.querySelectorAll("#friend-profile-content .friend-profile-form .friend-field")];
    return fields.map((field) => {
      const control = field.querySelector("input, select");
      const label = field.querySelector("span").textContent;
      if (control.tagName === "INPUT") return [label, control.name, control.value, control.maxLength];
      return [label, control.name, control.value, [...control.options].map((option) => `${option.value}=${option.textContent}`)];
    });
  });
}

const AVATARS = ["grass=Summer Grass", "stone=Stone", "gold=Gold Block", "mars=Mars", "earth=Earth", "moon=Moon", "sun=Sun"];
const AUDIENCES = ["friends=Friends only", "public=Public"];

test("the edit form offers the unlocked cosmetics and preselects what fits", async (t) => {
  const cases = [
    {
      name: "everything chosen",
      self: {
        ...SELF,
        selected: { title: "pioneer", badge: "star", icon_border: "voyager", profile_border: "navy" },
        preferences: { activity_audience: "friends", stats_audience: "friends" },
      },
      values: ["Skylar", "moon", "pioneer", "star", "voyager", "navy", "friends", "friends"],
    },
    {
      name: "an unknown avatar, a locked title, missing preferences",
      self: { ...SELF, name: undefined, avatar: "comet", selected: { title: "founder", icon_border: "developer_border" } },
      values: ["", "grass", "", "", "", "", "public", "public"],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const launcher = await openPage({ "friends snapshot": { value: snapshot({ self: c.self, friends: [FRIEND], catalog: CATALOG }) } });
      await launcher.page.getByRole("button", { name: "Edit profile" }).click();
      assert.deepEqual(await dialog(launcher), { open: true, title: "Edit profile", content: 1 });
      const shown = await form(launcher);
      assert.deepEqual(
        shown.map(([label, name, , choices]) => [label, name, choices]),
        [
          ["Display name", "name", 24],
          ["Icon", "avatar", AVATARS],
          ["Title", "title", ["=None", "explorer=Explorer of Mars", "pioneer=Pioneer"]],
          ["Badge", "badge", ["=None", "star=Star"]],
          ["Icon border", "icon_border", ["=None", "navy=Navy", "voyager=Voyager"]],
          ["Profile border", "profile_border", ["=None", "navy=Navy", "voyager=Voyager"]],
          ["Activity", "activity_audience", AUDIENCES],
          ["Statistics", "stats_audience", AUDIENCES],
        ],
      );
      assert.deepEqual(shown.map(([, , value]) => value), c.values);
      assert.equal(await launcher.page.locator("#friend-profile-content form button").textContent(), "Save profile");
      await launcher.close();
    });
  }
});

test("saving sends all eight settings and shows the saved profile", async () => {
  const launcher = await openPage();
  await launcher.page.getByRole("button", { name: "Edit profile" }).click();
  await launcher.page.fill("#friend-profile-content input[name=name]", "  Sky  ");
  await launcher.page.selectOption("#friend-profile-content select[name=avatar]", "sun");
  await launcher.page.selectOption("#friend-profile-content select[name=title]", "explorer");
  await launcher.page.selectOption("#friend-profile-content select[name=stats_audience]", "friends");
  const save = launcher.page.getByRole("button", { name: "Save profile" });
  await save.click();
  const request = await launcher.waitFor("friends settings");
  assert.equal(await save.isDisabled(), true);
  const { settings } = (await launcher.friendsActions()).at(-1);
  assert.deepEqual(Object.entries(settings), [
    ["name", "  Sky  "],
    ["avatar", "sun"],
    ["title", "explorer"],
    ["badge", ""],
    ["icon_border", ""],
    ["profile_border", ""],
    ["activity_audience", "public"],
    ["stats_audience", "friends"],
  ]);
  const saved = { ...SELF, name: "  Sky  ", avatar: "sun", cosmetics: { title: { name: "Explorer of Mars" } } };
  await launcher.resolve(request, snapshot({ self: saved, friends: [FRIEND], catalog: CATALOG }));
  assert.deepEqual(await dialog(launcher), { open: true, title: "Player profile", content: 2 });
  assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["Profile saved.", ""]);
  assert.deepEqual((await friendRows(launcher, "#friend-profile-content"))[0], ["  Sky  ", "[Explorer of Mars]", "Online · Exploring Mars", "Edit profile*"]);
  // The Friends page took the new snapshot too.
  assert.deepEqual((await friendRows(launcher, "#friends-self"))[0].slice(0, 2), ["  Sky  ", "[Explorer of Mars]"]);
  assert.deepEqual(await friendRows(launcher), [["Wren", "Online · Mining", "Message"]]);

  // Edit profile in the dialog goes back to the form.
  await launcher.page.locator("#friend-profile-content").getByRole("button", { name: "Edit profile" }).click();
  assert.equal((await dialog(launcher)).title, "Edit profile");
  await launcher.close();
});

test("a failed save keeps the form and can be repeated", async () => {
  const launcher = await openPage({ "friends settings": { error: "That display name is taken." } });
  await launcher.page.getByRole("button", { name: "Edit profile" }).click();
  await launcher.page.fill("#friend-profile-content input[name=name]", "Wren");
  await launcher.page.getByRole("button", { name: "Save profile" }).click();
  await launcher.page.waitForFunction(() => document.getElementById("friend-profile-status").dataset.kind === "error");
  assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["That display name is taken.", "error"]);
  assert.equal((await form(launcher))[0][2], "Wren");
  assert.equal(await launcher.page.getByRole("button", { name: "Save profile" }).isDisabled(), false);
  await launcher.page.getByRole("button", { name: "Save profile" }).click();
  await launcher.waitFor("friends settings", 2);
  await launcher.close();
});

test("a save that ends late: after a close it reopens, after another profile it only updates the page", async (t) => {
  await t.test("closed meanwhile", async () => {
    const launcher = await openPage();
    await launcher.page.getByRole("button", { name: "Edit profile" }).click();
    await launcher.page.getByRole("button", { name: "Save profile" }).click();
    const request = await launcher.waitFor("friends settings");
    await launcher.page.click("#friend-profile-close");
    await launcher.resolve(request, { social: { self: { ...SELF, name: "Saved" }, friends: [], requests: [] } });
    assert.deepEqual(await dialog(launcher), { open: true, title: "Player profile", content: 2 });
    assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["Profile saved.", ""]);
    assert.equal((await friendRows(launcher, "#friend-profile-content"))[0][0], "Saved");
    await launcher.close();
  });

  await t.test("another profile replaced the form", async () => {
    const launcher = await openPage({ "friends profile": { value: { detail: STRANGER } } });
    await launcher.page.getByRole("button", { name: "Edit profile" }).click();
    await launcher.page.getByRole("button", { name: "Save profile" }).click();
    const request = await launcher.waitFor("friends settings");
    await launcher.page.click("#friend-profile-close");
    await row(launcher, "Rook").click();
    await launcher.page.waitForSelector("#friend-profile-content .friend-row");
    await launcher.resolve(request, { social: { self: { ...SELF, name: "Saved" }, friends: [], requests: [] } });
    assert.equal((await friendRows(launcher, "#friend-profile-content"))[0][0], "Rook");
    assert.deepEqual(await friendsStatus(launcher, "friend-profile-status"), ["", ""]);
    assert.equal((await friendRows(launcher, "#friends-self"))[0][0], "Saved");
    await launcher.close();
  });

  await t.test("a reply without a snapshot keeps the one held", async () => {
    const launcher = await openPage({ "friends settings": { value: { ok: true } } });
    await launcher.page.getByRole("button", { name: "Edit profile" }).click();
    await launcher.page.getByRole("button", { name: "Save profile" }).click();
    await launcher.page.waitForFunction(() => document.getElementById("friend-profile-status").textContent === "Profile saved.");
    assert.equal((await friendRows(launcher, "#friend-profile-content"))[0][0], "Skylar");
    await launcher.close();
  });
});

test("the edit form is not replaced by a profile load begun before it", async () => {
  const launcher = await openPage();
  await launcher.page.locator("#friends-self .friend-identity").click();
  const load = await launcher.waitFor("friends profile");
  // The own card's button lies under the open modal dialog, out of the pointer's reach; press it the way a
  // script can, so the dialog stays open while the load is in flight.
  await launcher.page.evaluate(() => document.querySelector("#friends-self .small-primary").click());
  assert.equal((await dialog(launcher)).title, "Edit profile");
  await launcher.resolve(load, { detail: SELF });
  assert.equal((await dialog(launcher)).title, "Edit profile");
  assert.equal(await launcher.page.locator("#friend-profile-content form").count(), 1);
  await launcher.close();
});
