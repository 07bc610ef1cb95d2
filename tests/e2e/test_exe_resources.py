"""The Windows executable as Windows sees it: the version information that
Explorer and installers read, the application manifest, and a link time stamp
of zero so that one commit always builds the same bytes."""
import struct
import xml.etree.ElementTree as ET

from conftest import built_agent
from pe_resources import PeFile, RT_MANIFEST, RT_VERSION, version_info

RT_MESSAGETABLE = 11

NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def check_exe_metadata(data, version):
    """Asserts everything this test file promises about the bytes of a built
    quorin-agent.exe whose `version` command prints `version`."""
    pe = PeFile(data)
    assert pe.machine == 0x8664
    assert pe.timestamp == 0
    resources = pe.resources()

    versions = [v for (t, _, _), v in resources.items() if t == RT_VERSION]
    assert len(versions) == 1
    info = version_info(versions[0])
    numbers = tuple(int(p) for p in version.split(".")) + (0,)
    assert info["FileVersion"] == numbers
    assert info["ProductVersion"] == numbers
    assert info["FileType"] == 1  # VFT_APP
    assert info["Translations"] == [(0x0409, 1200)]
    strings = info["Strings"]["040904B0"]
    assert strings["FileVersion"] == version
    assert strings["ProductVersion"] == version
    assert strings["ProductName"] == "quorin-agent"
    assert strings["OriginalFilename"] == "quorin-agent.exe"
    assert strings["FileDescription"]

    # Windows reads the manifest only as resource 1 of type RT_MANIFEST.
    manifests = {k: v for k, v in resources.items() if k[0] == RT_MANIFEST}
    assert [k[1] for k in manifests] == [1]
    root = ET.fromstring(next(iter(manifests.values())))
    assert root.tag == f"{{{NS['asm1']}}}assembly"
    identity = root.find("asm1:assemblyIdentity", NS)
    assert identity.get("version") == version + ".0"
    level = root.find("asm3:trustInfo/asm3:security/asm3:requestedPrivileges/"
                      "asm3:requestedExecutionLevel", NS)
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    assert [e.get("Id") for e in root.findall(
        "compat:compatibility/compat:application/compat:supportedOS", NS)] == [
        WINDOWS_10_AND_11]
    settings = root.find("asm3:application/asm3:windowsSettings", NS)
    assert settings.find("ws2016:longPathAware", NS).text == "true"
    assert settings.find("ws2019:activeCodePage", NS).text == "UTF-8"

    # The event log shows the service's records (ids 1 to 6, its start
    # failure codes) through this message table: each is the record's text.
    tables = {k: v for k, v in resources.items() if k[0] == RT_MESSAGETABLE}
    assert [k[1] for k in tables] == [1]
    assert message_table(next(iter(tables.values()))) == {
        i: "%1\r\n" for i in range(1, 7)}


def message_table(data):
    """{id: text} of a MESSAGE_RESOURCE_DATA."""
    out = {}
    (blocks,) = struct.unpack_from("<I", data, 0)
    for b in range(blocks):
        low, high, off = struct.unpack_from("<III", data, 4 + 12 * b)
        for msg_id in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, off)
            text = data[off + 4:off + length]
            text = text.decode("utf-16-le" if flags & 1 else "latin-1")
            out[msg_id] = text.rstrip("\0")
            off += length
    return out


def test_built_exe_carries_version_and_manifest():
    exe = built_agent("win")
    result = exe.run("version")
    assert result.returncode == 0
    check_exe_metadata(exe.path.read_bytes(), result.stdout.decode().strip())
