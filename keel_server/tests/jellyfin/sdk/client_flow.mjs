// Drives the server as a TV app built on @jellyfin/sdk does: discovery on the address the user
// typed, the sign-in screen, sign-in, the caller's user and the home screen's display
// preferences, then (given the ids to browse) the home screen's lists and the pages behind
// them, sign-out. Every answer goes through the SDK's own client. Before its own sign-in it signs
// in once on a lower-case path, as some apps write it, and signs that session out again. Given
// folder titles with pictures ("art" among the ids), it fetches every picture their records and
// their show's seasons advertise and names the file each one is, and reads the language of every
// sound and subtitle stream of a title.
//
//   node client_flow.mjs <sdk folder> <address> <user name> <pin> [<ids to browse, as JSON>]
//
// Prints one JSON object with what each step answered. Any failure ends the run with exit code
// 1 and the error on standard error.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { loadSdk } from './sdk_client.mjs';

const [sdkDir, address, username, pin, browseIds] = process.argv.slice(2);

try {
  const { jellyfin, apis } = await loadSdk(sdkDir);
  const out = {};

  const candidates = await jellyfin.discovery.getRecommendedServerCandidates(address);
  const best = jellyfin.discovery.findBestServer(candidates);
  if (!best) throw new Error('no server among ' + JSON.stringify(candidates.map((c) => c.address)));
  out.best = { address: best.address, score: best.score, name: best.systemInfo?.ServerName };

  const api = jellyfin.createApi(best.address);
  out.publicInfo = (await apis.getSystemApi(api).getPublicSystemInfo()).data;
  out.publicUsers = (await apis.getUserApi(api).getPublicUsers()).data.map((u) => u.Name);
  out.branding = (await apis.getBrandingApi(api).getBrandingOptions()).data;
  out.quickConnect = (await apis.getAuthenticationApi(api).getQuickConnectEnabled()).data;

  const lowered = (
    await api.axiosInstance.post(
      `${api.basePath}/users/authenticatebyname`,
      { Username: username, Pw: pin },
      { headers: { Authorization: api.authorizationHeader } },
    )
  ).data;
  out.lowerCaseSignIn = { user: lowered.User?.Name, signedIn: Boolean(lowered.AccessToken) };
  api.update({ accessToken: lowered.AccessToken });
  await api.logout();
  api.update({ accessToken: '' });

  const auth = (await api.authenticateUserByName(username, pin)).data;
  out.signedIn = { user: auth.User?.Name, userId: auth.User?.Id, token: auth.AccessToken };
  if (api.accessToken !== auth.AccessToken) throw new Error('the SDK kept no access token');

  const me = (await apis.getUserApi(api).getCurrentUser()).data;
  out.me = { name: me.Name, id: me.Id };

  const prefs = apis.getDisplayPreferenceApi(api);
  const request = { displayPreferencesId: 'usersettings', client: 'emby', userId: me.Id };
  const before = (await prefs.getDisplayPreferences(request)).data;
  await prefs.updateDisplayPreferences({
    ...request,
    displayPreferencesDto: { ...before, SortBy: 'SortName', CustomPrefs: { homesection0: 'resume' } },
  });
  const after = (await prefs.getDisplayPreferences(request)).data;
  out.displayPreferences = { before, after };

  const ids = browseIds ? JSON.parse(browseIds) : {};
  if (ids.details) {
    const userId = me.Id;
    const names = (result) => (result.Items ?? result).map((i) => i.Name);
    const library = apis.getLibraryApi(api);
    const shows = apis.getShowApi(api);
    const page = async (call) => {
      const data = (await call).data;
      return { names: names(data), total: data.TotalRecordCount, start: data.StartIndex };
    };
    const browse = {};
    browse.views = await page(apis.getUserViewApi(api).getUserViews({ userId }));
    browse.resume = await page(library.getResumeItems({ userId }));
    browse.latest = names((await library.getLatestMedia({ userId, limit: 20 })).data);
    browse.nextUp = await page(shows.getNextUp({ userId }));
    browse.folderMovies = await page(library.getItems({ userId, parentId: ids.folderLibrary }));
    browse.folderEpisodes = await page(
      library.getItems({ userId, parentId: ids.showsLibrary, includeItemTypes: ['Episode'] }),
    );
    browse.section = await page(
      library.getItems({
        userId,
        parentId: ids.section,
        includeItemTypes: ['Movie', 'Episode'],
        filters: ['IsUnplayed', 'IsResumable'],
        sortBy: ['DateCreated', 'SortName'],
        sortOrder: ['Descending'],
        limit: 50,
      }),
    );
    browse.movies = await page(
      library.getItems({ userId, includeItemTypes: ['Movie', 'Series'], recursive: true }),
    );
    browse.detail = {};
    for (const [name, itemId] of Object.entries(ids.details)) {
      const item = (await library.getItem({ userId, itemId })).data;
      browse.detail[name] = { name: item.Name, id: item.Id, type: item.Type, serverId: item.ServerId };
    }
    browse.plexSeasons = await page(shows.getSeasons({ seriesId: ids.plexSeries, userId }));
    browse.plexEpisodes = await page(
      shows.getEpisodes({ seriesId: ids.plexSeries, seasonId: ids.plexSeason, userId }),
    );
    browse.folderSeasons = await page(shows.getSeasons({ seriesId: ids.folderShow, userId }));
    browse.folderEpisodes2 = await page(shows.getEpisodes({ seriesId: ids.folderShow, userId }));
    out.browse = browse;
  }
  if (ids.art) out.art = await pictures_and_languages(apis, api, me.Id, ids.art);

  await api.logout();
  out.loggedOut = api.accessToken === '';
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  const status = e?.response?.status;
  process.stderr.write(`client flow failed${status ? ` (HTTP ${status})` : ''}: ${e?.stack ?? e}\n`);
  process.exit(1);
}

// Every picture that the records of `art.items` and the seasons of `art.show` advertise, fetched
// as an app builds its address; each named by the file of `art.files` whose bytes it holds.
// Then the language of every sound and subtitle stream of `art.languages`.
async function pictures_and_languages(apis, api, userId, art) {
  const files = art.files.map((f) => ({ name: path.basename(f), bytes: readFileSync(f) }));
  const library = apis.getLibraryApi(api);
  const images = apis.getImageApi(api);
  const records = [];
  for (const itemId of art.items) records.push((await library.getItem({ userId, itemId })).data);
  const seasons = (await apis.getShowApi(api).getSeasons({ seriesId: art.show, userId })).data;
  records.push(...seasons.Items);

  const wanted = [];
  for (const r of records) {
    for (const [imageType, tag] of Object.entries(r.ImageTags ?? {})) {
      wanted.push({ record: r.Name, itemId: r.Id, imageType, tag });
    }
    (r.BackdropImageTags ?? []).forEach((tag, imageIndex) =>
      wanted.push({ record: r.Name, itemId: r.Id, imageType: 'Backdrop', imageIndex, tag }),
    );
    (r.ParentBackdropImageTags ?? []).forEach((tag, imageIndex) =>
      wanted.push({
        record: `${r.Name} (parent)`,
        itemId: r.ParentBackdropItemId,
        imageType: 'Backdrop',
        imageIndex,
        tag,
      }),
    );
    if (r.SeriesPrimaryImageTag) {
      const tag = r.SeriesPrimaryImageTag;
      wanted.push({ record: `${r.Name} (series)`, itemId: r.SeriesId, imageType: 'Primary', tag });
    }
  }
  const pictures = [];
  for (const w of wanted) {
    const options = { responseType: 'arraybuffer' };
    const { record, ...request } = w;
    const res =
      w.imageIndex === undefined
        ? await images.getItemImage(request, options)
        : await images.getItemImageByIndex(request, options);
    const bytes = Buffer.from(res.data);
    pictures.push({
      record,
      imageType: w.imageType,
      imageIndex: w.imageIndex ?? null,
      status: res.status,
      file: files.find((f) => f.bytes.equals(bytes))?.name ?? null,
    });
  }

  const info = (
    await apis.getMediaInfoApi(api).getPostedPlaybackInfo({
      itemId: art.languages,
      userId,
      playbackInfoDto: {},
    })
  ).data;
  const streams = info.MediaSources[0].MediaStreams.filter(
    (s) => s.Type === 'Audio' || s.Type === 'Subtitle',
  ).map((s) => ({ type: s.Type, language: s.Language ?? null }));
  return { pictures, streams };
}
