// Plays as a TV app built on @jellyfin/sdk does, in two runs, so the test can fetch and decode
// the streams between them with outside tools:
//
//   node play_flow.mjs <sdk folder> <address> play <user name> <pin> <item ids, as JSON>
//     signs in and asks for the playback information of each item; prints the token, the user
//     id and, per item, the play session id and the one media source.
//   node play_flow.mjs <sdk folder> <address> report <token> <reports, as JSON>
//     with the token of a play run, sends each report in order: {"event": "start", "progress"
//     or "stopped", "itemId", "positionTicks", "playSessionId", "isPaused"}; prints how many
//     were sent.
//
// Any failure ends the run with exit code 1 and the error on standard error.
import { loadSdk } from './sdk_client.mjs';

const [sdkDir, address, mode, ...rest] = process.argv.slice(2);

// What a TV app says it plays: H.264 with AAC in Matroska or MP4, nothing transcoded by us.
const deviceProfile = {
  Name: 'Living Room TV',
  MaxStreamingBitrate: 120000000,
  DirectPlayProfiles: [
    { Container: 'mkv,mp4,m4v', Type: 'Video', VideoCodec: 'h264,hevc', AudioCodec: 'aac,ac3' },
  ],
  TranscodingProfiles: [
    { Container: 'ts', Type: 'Video', VideoCodec: 'h264', AudioCodec: 'aac', Protocol: 'hls' },
  ],
};

try {
  const { jellyfin, apis } = await loadSdk(sdkDir);
  const out = {};

  if (mode === 'play') {
    const [username, pin, idsText] = rest;
    const api = jellyfin.createApi(address);
    const auth = (await api.authenticateUserByName(username, pin)).data;
    out.token = auth.AccessToken;
    out.userId = auth.User?.Id;
    const media = apis.getMediaInfoApi(api);
    out.items = {};
    for (const itemId of JSON.parse(idsText)) {
      const info = (
        await media.getPostedPlaybackInfo({
          itemId,
          userId: out.userId,
          playbackInfoDto: {
            UserId: out.userId,
            DeviceProfile: deviceProfile,
            MaxStreamingBitrate: 120000000,
            AutoOpenLiveStream: true,
          },
        })
      ).data;
      out.items[itemId] = {
        playSessionId: info.PlaySessionId,
        sources: info.MediaSources,
      };
    }
  } else if (mode === 'report') {
    const [token, reportsText] = rest;
    const api = jellyfin.createApi(address, token);
    const sessions = apis.getSessionApi(api);
    let sent = 0;
    for (const r of JSON.parse(reportsText)) {
      const info = {
        ItemId: r.itemId,
        PositionTicks: r.positionTicks,
        PlaySessionId: r.playSessionId,
        IsPaused: r.isPaused ?? false,
        PlayMethod: 'DirectPlay',
        CanSeek: true,
      };
      let answer;
      if (r.event === 'start') {
        answer = await sessions.reportPlaybackStart({ playbackStartInfo: info });
      } else if (r.event === 'progress') {
        answer = await sessions.reportPlaybackProgress({ playbackProgressInfo: info });
      } else if (r.event === 'stopped') {
        answer = await sessions.reportPlaybackStopped({ playbackStopInfo: info });
      } else {
        throw new Error('unknown report ' + r.event);
      }
      if (answer.status !== 204) throw new Error(`${r.event} answered ${answer.status}`);
      sent += 1;
    }
    out.sent = sent;
  } else {
    throw new Error('unknown mode ' + mode);
  }
  process.stdout.write(JSON.stringify(out));
} catch (e) {
  const status = e?.response?.status;
  process.stderr.write(`play flow failed${status ? ` (HTTP ${status})` : ''}: ${e?.stack ?? e}\n`);
  process.exit(1);
}
