// Drives the server as a TV app built on @jellyfin/sdk does: discovery on the address the user
// typed, the sign-in screen, sign-in, the caller's user and the home screen's display
// preferences, sign-out. Every answer goes through the SDK's own client.
//
//   node client_flow.mjs <sdk folder> <address> <user name> <pin>
//
// Prints one JSON object with what each step answered. Any failure ends the run with exit code
// 1 and the error on standard error.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, address, username, pin] = process.argv.slice(2);
const lib = (file) =>
  import(pathToFileURL(path.join(sdkDir, 'node_modules/@jellyfin/sdk/lib', file)).href);

try {
  const { Jellyfin } = await lib('index.js');
  const apis = await lib('utils/api/index.js');
  const jellyfin = new Jellyfin({
    clientInfo: { name: 'Vorelan Peer Test', version: '1.0.0' },
    deviceInfo: { name: 'Living Room TV', id: 'peer-tv-1' },
  });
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

  await api.logout();
  out.loggedOut = api.accessToken === '';
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  const status = e?.response?.status;
  process.stderr.write(`client flow failed${status ? ` (HTTP ${status})` : ''}: ${e?.stack ?? e}\n`);
  process.exit(1);
}
