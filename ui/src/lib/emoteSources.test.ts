import { describe, expect, it } from "vitest";
import { EmoteSources } from "./emoteSources";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

// A native side whose answers the test gives out one by one.
function heldApi() {
  const asked: { id: string; answer: (v: unknown) => void; refuse: (e: unknown) => void }[] = [];
  return {
    asked,
    fetchEmoteImage: (id: string) =>
      new Promise<string>((answer, refuse) => asked.push({ id, answer: answer as (v: unknown) => void, refuse })),
  };
}

describe("emote sources", () => {
  it("many elements of one emote ask once; later ones have the picture at once", async () => {
    const sources = new EmoteSources();
    const api = heldApi();
    const first = sources.ask("37226", api);
    const second = sources.ask("37226", api);
    expect(api.asked.map((a) => a.id)).toEqual(["37226"]);
    expect(sources.known("37226")).toBeUndefined();
    api.asked[0].answer(PNG);
    expect(await first).toBe(PNG);
    expect(await second).toBe(PNG);
    expect(sources.known("37226")).toBe(PNG);
    expect(await sources.ask("37226", api)).toBe(PNG);
    expect(api.asked).toHaveLength(1);
  });

  it.each<[string, (a: ReturnType<typeof heldApi>["asked"][number]) => void]>([
    ["a refused question", (a) => a.refuse("Genel hata: Emote görseli indirilemedi")],
    ["an answer that is no picture", (a) => a.answer("https://files.kick.com/emotes/1/fullsize")],
  ])("%s is not remembered: the next element asks again", async (_, reply) => {
    const sources = new EmoteSources();
    const api = heldApi();
    const first = sources.ask("1", api);
    reply(api.asked[0]);
    expect(await first).toBeNull();
    expect(sources.known("1")).toBeUndefined();
    void sources.ask("1", api);
    expect(api.asked).toHaveLength(2);
  });

  it("keeps the newest pictures up to its limit; a picture used is the newest; one that would not draw is dropped", async () => {
    const sources = new EmoteSources(2);
    const api = { fetchEmoteImage: async (id: string) => `data:image/png;base64,${id}` };
    await sources.ask("1", api);
    await sources.ask("2", api);
    expect(sources.known("1")).toBe("data:image/png;base64,1");
    await sources.ask("3", api);
    expect(sources.size()).toBe(2);
    expect(sources.known("2")).toBeUndefined();
    expect(sources.known("1")).toBeDefined();
    sources.forget("3", "data:image/png;base64,other");
    expect(sources.known("3")).toBeDefined();
    sources.forget("3", "data:image/png;base64,3");
    expect(sources.known("3")).toBeUndefined();
  });

  it("keeps no more than its limit of picture text: the oldest go first, one larger than the limit is not kept", async () => {
    const sources = new EmoteSources(400, 100);
    const sized = (n: number) => `data:image/png;base64,${"A".repeat(n - 22)}`;
    const api = { fetchEmoteImage: async (id: string) => sized(Number(id)) };
    await sources.ask("40", api);
    await sources.ask("41", api);
    expect(sources.size()).toBe(2);
    await sources.ask("30", api);
    expect(sources.known("40")).toBeUndefined();
    expect(sources.known("41")).toBe(sized(41));
    expect(sources.known("30")).toBe(sized(30));
    expect(await sources.ask("101", api)).toBe(sized(101));
    expect(sources.known("101")).toBeUndefined();
    expect(sources.size()).toBe(2);
  });
});
